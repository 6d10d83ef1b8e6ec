#include "export/export.hpp"

#include "dsp/db.hpp"
#include "dsp/loudness.hpp"
#include "dsp/true_peak.hpp"
#include "engine/format.hpp"
#include "export/mp3.hpp"
#include "export/wav.hpp"

namespace selvo {

std::optional<ExportFormat> exportFormatFromValue(std::string_view value) {
    if (value == "24") return ExportFormat::Wav24;
    if (value == "16") return ExportFormat::Wav16;
    if (value == "mp3") return ExportFormat::Mp3;
    return std::nullopt;
}

std::string_view exportFormatValue(ExportFormat f) {
    switch (f) {
    case ExportFormat::Wav16:
        return "16";
    case ExportFormat::Mp3:
        return "mp3";
    case ExportFormat::Wav24:
        break;
    }
    return "24";
}

std::string_view exportFormatLabel(ExportFormat f) {
    switch (f) {
    case ExportFormat::Wav16:
        return "WAV 16-bit (dither)";
    case ExportFormat::Mp3:
        return "MP3 320 kbps";
    case ExportFormat::Wav24:
        break;
    }
    return "WAV 24-bit";
}

std::string_view exportMimeType(ExportFormat f) {
    return f == ExportFormat::Mp3 ? "audio/mpeg" : "audio/wav";
}

std::string_view exportExtension(ExportFormat f) {
    return f == ExportFormat::Mp3 ? "mp3" : "wav";
}

int exportSampleRate(ExportFormat f, int trackRate) {
    if (f != ExportFormat::Mp3) return trackRate;
    if (trackRate == 32000 || trackRate == 44100 || trackRate == 48000) return trackRate;
    return trackRate > 0 && trackRate % 48000 == 0 ? 48000 : 44100;
}

std::string exportName(std::string_view fileName, ExportFormat f) {
    return std::string(fileName) + " - Master." + std::string(exportExtension(f));
}

std::string exportSummary(double lufs, double truePeakDb) {
    return fmtL(lufs) + " LUFS · " + toFixed(truePeakDb, 1) + " dBTP";
}

std::string exportDetail(ExportFormat f, int rate) {
    const std::string kind = f == ExportFormat::Mp3     ? std::string("MP3 320 kbps")
                             : f == ExportFormat::Wav16 ? std::string("WAV 16-bit")
                                                        : std::string("WAV 24-bit");
    return kind + " · " + toFixed(rate / 1000.0, 1) + " kHz";
}

Outcome<ExportReport> exportMaster(const LoadedTrack& track, const MasteringSettings& s, ExportFormat format,
                                   ByteSink& sink, const ExportHooks& hooks) {
    using Result = Outcome<ExportReport>;
    auto step = [&](const std::string& title) {
        if (hooks.step) hooks.step(title);
    };
    const AudioBuffer& buffer = track.buffer;
    if (buffer.sampleRate <= 0 || buffer.channels.empty()) return Result::failure("Aucune piste chargée");

    ExportReport report;
    report.format = format;
    report.sampleRate = exportSampleRate(format, buffer.sampleRate);

    // The encoder library is looked for first, so that a missing one fails before the render.
    const LameApi* lame = nullptr;
    if (format == ExportFormat::Mp3) {
        auto loaded = loadLame();
        if (!loaded.ok()) return Result::failure(loaded.error);
        lame = *loaded.value;
    }

    step(kExportRenderTitle);
    auto render = renderOffline(
        buffer, s, [&](int p) { step(std::string(kExportRenderTitle) + " " + std::to_string(p) + " %"); },
        report.sampleRate);
    if (!render.ok()) return Result::failure(render.error);
    const RenderResult& m = *render.value;
    report.frames = m.frames();

    step(kExportMeasureTitle);
    report.lufs = measureLUFS(m.L.data(), m.R.data(), m.frames(), m.sr);
    report.truePeak = gToDb(truePeak(m.L.data(), m.R.data(), m.frames()));

    DitherSource dither;
    Outcome<std::uint64_t> encoded;
    if (format == ExportFormat::Mp3) {
        step(kExportMp3Title);
        encoded = encodeMp3(
            *lame, m.L.data(), m.R.data(), m.frames(), m.sr, sink,
            [&](int p) { step(std::string(kExportMp3Title) + " " + std::to_string(p) + " %"); }, dither);
    } else {
        step(kExportWavTitle);
        encoded = encodeWav(m.L.data(), m.R.data(), m.frames(), m.sr, format == ExportFormat::Wav16 ? 16 : 24,
                            sink, dither);
    }
    if (!encoded.ok()) return Result::failure(encoded.error);

    report.bytes = *encoded.value;
    report.name = exportName(track.fileName, format);
    report.summary = exportSummary(report.lufs, report.truePeak);
    return Result::success(std::move(report));
}

} // namespace selvo
