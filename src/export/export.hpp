#pragma once
// The export sequence: format and output rate, render, loudness and true peak of the render,
// encoding, the master's name and its summary, the bytes handed to a sink. Reads the settings
// and the track; changes neither.
#include "base/outcome.hpp"
#include "export/byte_sink.hpp"
#include "export/dither.hpp"
#include "export/render.hpp"
#include "intake/track.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace selvo {

enum class ExportFormat { Wav24, Wav16, Mp3 };

// The export format select's values: "24", "16", "mp3".
std::optional<ExportFormat> exportFormatFromValue(std::string_view value);
std::string_view exportFormatValue(ExportFormat f);
std::string_view exportFormatLabel(ExportFormat f); // "WAV 24-bit", "WAV 16-bit (dither)", "MP3 320 kbps"
std::string_view exportMimeType(ExportFormat f);    // "audio/wav" or "audio/mpeg"
std::string_view exportExtension(ExportFormat f);   // "wav" or "mp3"

// WAV keeps the track's rate. MP3 keeps 32000, 44100 and 48000 Hz; other rates become 48000 Hz
// when they are a whole multiple of it, else 44100 Hz.
int exportSampleRate(ExportFormat f, int trackRate);

// "<fileName> - Master.wav" or "<fileName> - Master.mp3".
std::string exportName(std::string_view fileName, ExportFormat f);
// "-14.0 LUFS · -1.2 dBTP".
std::string exportSummary(double lufs, double truePeakDb);
// The overlay detail: the kind, "WAV 24-bit", "WAV 16-bit" or "MP3 320 kbps", and the rate:
// "WAV 24-bit · 44.1 kHz", "MP3 320 kbps · 48.0 kHz".
std::string_view exportKind(ExportFormat f);
std::string exportDetail(ExportFormat f, int rate);

// Titles of the steps, for the busy overlay or a terminal (the progress travels apart, as a number).
inline constexpr const char* kExportRenderTitle = "Rendu du master…";
inline constexpr const char* kExportMeasureTitle = "Mesure du volume et des vraies crêtes…";
inline constexpr const char* kExportWavTitle = "Encodage du fichier WAV…";
inline constexpr const char* kExportMp3Title = "Encodage MP3…";

// The last stage of every master, when the maximizer is on. A file starts and ends where the
// track does: a master cut off loud steps from and to silence, and every meter reads the step's
// ringing as a peak between samples over the ceiling. Such an edge is faded over kEdgeFadeMs
// (a raised cosine). Then, when the render's peak between samples (TpCheck's eight positions per
// interval) or the loudness meter's reading still lies too close to the ceiling, the whole master
// is scaled under it. Returns the scaling in dB (0 when none was needed).
//
// A master must read under its ceiling on any standard meter, not only on ours. The meter's
// reading must lie kCeilingMargin under it; the peak between samples kTruePeakSpread under it,
// because the four-phase interpolators of standard meters read steady content near a third of
// the rate up to 0.11 dB over its true peak (ours up to 0.09 dB, others a little more).
inline constexpr double kCeilingMargin = 0.01;  // dB
inline constexpr double kTruePeakSpread = 0.12; // dB
inline constexpr double kEdgeFadeMs = 2;

// How far (dB) the peaks of L and R lie above what a master with this ceiling may reach: the
// larger of the peak between samples (eight positions per interval) over ceiling - kTruePeakSpread
// and the meter's true peak over ceiling - kCeilingMargin (negative when under both).
double peakExcess(const float* L, const float* R, std::size_t n, double ceiling);
double holdCeiling(RenderResult& m, const MasteringSettings& s);

struct ExportReport {
    std::string name; // the export name
    ExportFormat format = ExportFormat::Wav24;
    int sampleRate = 0;
    std::size_t frames = 0;
    double lufs = 0;     // integrated loudness of the delivered master
    double truePeak = 0; // dBTP
    std::string summary;
    std::uint64_t bytes = 0;
    // The maximizer the delivered master was rendered with: the settings' own, or those a
    // levelled export settled on (see ExportLevel).
    bool limOn = false;
    double limGain = 0;
    int corrections = 0; // renders made again to correct the level
    int encodings = 0;   // encodings made, the one delivered included (an MP3 may be encoded again)
};

// A levelled export: the settings come from auto-level, and the master must land on `target`
// as delivered (after the ceiling's hold or the 16-bit quantisation, which move the loudness a
// little, or an MP3's lowering under the ceiling, which moves it more). When the delivered master
// misses by more than kAutoLevelTolerance, the maximizer gain is corrected by the miss and the
// master rendered again (a WAV at most kExportLevelCorrections times; an MP3, whose encodings
// also tell how far under the ceiling it must lie, a few times more); the figures reported are
// those of the bytes kept.
struct ExportLevel {
    double target = 0; // LUFS
    double slope = 1;  // LU per dB of maximizer gain, as auto-level last found it
};
inline constexpr int kExportLevelCorrections = 2;

struct ExportHooks {
    // The title of each step as it starts (kExportRenderTitle … kExportMp3Title).
    std::function<void(const std::string& title)> step;
    // The whole export's progress, 0 .. 1 over all its steps (render, measure, corrections,
    // encoding, an MP3's checks), never moving back; 1 once the export is done.
    std::function<void(double)> progress{};
    // Asked during every render and between two blocks of every encoding: true stops the export
    // there (it then fails with kRenderStopped or kEncodeAbandoned).
    std::function<bool()> stopped{};
};

Outcome<ExportReport> exportMaster(const LoadedTrack& track, const MasteringSettings& s, ExportFormat format,
                                   ByteSink& sink, const ExportHooks& hooks = {});
// The same with the encoders' dither drawn from `dither` (a seeded source makes the bytes
// repeatable), and levelled when `level` is given. `pre`, when given, is the chain up to the
// maximizer that auto-level rendered for these settings at the output rate: the export then runs
// the maximizer alone over it (and changes its chain's state). One rendered for other settings or
// another rate is not used.
Outcome<ExportReport> exportMaster(const LoadedTrack& track, const MasteringSettings& s, ExportFormat format,
                                   ByteSink& sink, const ExportHooks& hooks, DitherSource& dither,
                                   std::optional<ExportLevel> level = std::nullopt,
                                   LimiterInput* pre = nullptr);
// The same from `pre` alone, rendered at the output rate with the settings but the maximizer's:
// the caller may have let the track go. The export is named after `fileName`.
Outcome<ExportReport> exportMaster(std::string_view fileName, LimiterInput& pre, const MasteringSettings& s,
                                   ExportFormat format, ByteSink& sink, const ExportHooks& hooks,
                                   DitherSource& dither, std::optional<ExportLevel> level = std::nullopt);

} // namespace selvo
