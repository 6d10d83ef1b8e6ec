// End-to-end runs of `selvo-cli measure` (and `demo`) on a music-like track encoded by the ffmpeg
// program into every supported format, compared with libebur128 on the same decoded samples.
#include "base/file_read.hpp"
#include "dsp/db.hpp"
#include "dsp/true_peak.hpp"
#include "intake/decode.hpp"
#include "intake/track_measure.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef SELVO_HAVE_EBUR128
#include <ebur128.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Standard error is not kept here: it goes to a file that the test reads when it needs it. rc
// stays at -1 when the command could not be started or did not exit normally.
struct CliRun {
    int rc = -1;
    std::string out;
};

// A file that can't be opened gives an empty string, because the stream iterator is then at its
// end from the start.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; standard output is captured, standard error goes to `errFile`.
CliRun shell(const std::string& cmd, const fs::path& errFile) {
    // The redirection is appended to the command text, so it covers the last command of a list or
    // pipeline, and the error path has to be free of spaces and shell characters.
    CliRun r;
    FILE* p = popen((cmd + " 2>" + errFile.string()).c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose waits for the command. The pipe is read to its end before this; otherwise a command
    // with more output than the pipe holds could block or be stopped by a closed pipe.
    const int status = pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The shell gives 127 for a program it can't find, so an absent ffmpeg counts as false just as a
// failing one does.
bool haveFfmpeg() {
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

// Thirty seconds of music-like material at 44.1 kHz: kick, snare, hats, bass, a detuned stereo
// pad and a lead, in sections of different loudness, so that the gates and the range matter.
std::vector<float> richTrack(std::size_t& frames) {
    constexpr double sr = 44100, seconds = 30, bpm = 124, pi = std::numbers::pi;
    // 44100 × 30 = 1323000 frames, also handed back through the reference. The samples are
    // interleaved, so the vector holds twice as many.
    frames = static_cast<std::size_t>(sr * seconds);
    std::vector<float> x(2 * frames);
    // A fixed seed gives the same noise on every run, so the figures of a failure can be
    // reproduced.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-1, 1);
    // 60 / 124 is about 0.484 s per beat, which makes a bar of four beats about 1.94 s.
    const double beat = 60 / bpm;
    const double roots[] = {55.0, 43.65, 65.41, 49.0}; // A1 F1 C2 G1
    double hatState = 0, phaseBass = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sr;
        // The opening plays at a quarter of full level, about 12 dB down, and the stretch from 20
        // to 24 s at 0.4, about 8 dB down. Without such steps the loudness range would be close to
        // nothing and the gates would have little to leave out.
        const double section = t < 6 ? 0.25 : t < 20 ? 1.0 : t < 24 ? 0.4 : 0.9;
        const double inBeat = std::fmod(t, beat);
        // Each bar takes the next root, starting again after four. At t = 6 s, 6 / 1.94 is 3.1, so
        // this is bar 3 with root 49.0.
        const double bar = std::floor(t / (4 * beat));
        const double root = roots[static_cast<int>(bar) % 4];
        // One random value per frame feeds both the snare and the hat, so taking one of them out
        // does not shift the sequence for the rest.
        const double n = noise(rng);
        const double kick =
            std::sin(2 * pi * (50 + 60 * std::exp(-inBeat * 30)) * inBeat) * std::exp(-inBeat * 8);
        // Shifted by one beat and repeating every two, this is 0 at beats 1, 3, 5 and so on,
        // counted from 0: the snare falls between the strong beats.
        const double offBeat = std::fmod(t + beat, 2 * beat);
        const double snare = n * std::exp(-offBeat * 18) * (t >= 6 ? 1 : 0);
        const double hatT = std::fmod(t, beat / 2);
        // The difference between neighbouring noise samples is a simple high-pass, which makes the
        // hat bright. hatState holds the previous sample and has to be updated after it is used.
        const double hp = n - hatState;
        hatState = n;
        const double hat = 0.5 * hp * std::exp(-hatT * 60);
        // The phase is accumulated rather than computed from t, so the bass has no jump when the
        // root changes at a bar line.
        phaseBass += root / sr;
        const double bass =
            0.6 * (2 * (phaseBass - std::floor(phaseBass)) - 1) * (0.6 + 0.4 * std::exp(-inBeat * 4));
        double padL = 0, padR = 0;
        // The ratios 4, 5 and 6 form a major chord over the root. Left is tuned 0.3 % up and right
        // 0.3 % down, so the channels differ and a mix-up between them could be noticed.
        for (double ratio : {4.0, 5.0, 6.0}) {
            padL +=
                std::sin(2 * pi * root * ratio * 1.003 * t) + 0.3 * std::sin(2 * pi * root * ratio * 2 * t);
            padR +=
                std::sin(2 * pi * root * ratio * 0.997 * t) + 0.3 * std::sin(2 * pi * root * ratio * 3 * t);
        }
        // The lead plays from 10 to 20 s, all of it inside the loud section.
        const double lead =
            t > 10 && t < 20 ? 0.25 * std::sin(2 * pi * (root * 8 + 3 * std::sin(2 * pi * 5 * t)) * t) : 0;
        const double common = 0.5 * kick + 0.25 * snare + 0.08 * hat + 0.25 * bass;
        // The drums and bass are equal on both sides; the lead leans left, 0.7 against 0.3.
        x[2 * i] = static_cast<float>(section * (common + 0.05 * padL + lead * 0.7));
        x[2 * i + 1] = static_cast<float>(section * (common + 0.05 * padR + lead * 0.3));
    }
    return x;
}

// Writes a stereo 32-bit float WAV with the shortest header, 44 bytes. The samples must already be
// interleaved left and right.
void writeFloatWav(const fs::path& p, const std::vector<float>& interleaved, int rate) {
    std::ofstream f(p, std::ios::binary);
    // The integers and the samples are written in the byte order of the machine, so the file is a
    // valid RIFF on a little-endian host, where the low byte comes first.
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto data = static_cast<std::uint32_t>(interleaved.size() * 4);
    f.write("RIFF", 4);
    // The RIFF size counts what follows its own first 8 bytes: 44 - 8 = 36 bytes of header, then
    // the samples.
    u32(36 + data);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(3); // IEEE float
    u16(2);
    u32(static_cast<std::uint32_t>(rate));
    // Bytes per second: 2 channels × 4 bytes = 8 per frame, so 44100 Hz gives 352800.
    u32(static_cast<std::uint32_t>(rate) * 8);
    u16(8);
    u16(32);
    f.write("data", 4);
    u32(data);
    f.write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(data));
}

// `rate` is what the tool is expected to report for the encoded file, which need not be the rate
// of the source.
struct Format {
    const char* file;
    const char* args;
    int rate;
};

// Opus is decoded at 48 kHz whatever went in, hence its own rate. The position in this table is
// also the index into the JSON report, so files are named to the tool in this order.
const Format kFormats[] = {
    {"wav16.wav", "-c:a pcm_s16le", 44100},        {"wav24.wav", "-c:a pcm_s24le", 44100},
    {"wav32f.wav", "-c:a pcm_f32le", 44100},       {"track.flac", "-c:a flac", 44100},
    {"track.aiff", "-c:a pcm_s24be", 44100},       {"track.mp3", "-c:a libmp3lame -b:a 256k", 44100},
    {"track.ogg", "-c:a libvorbis -q:a 6", 44100}, {"track.opus", "-c:a libopus -b:a 160k", 48000},
    {"track.m4a", "-c:a aac -b:a 256k", 44100},
};

class MeasureCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without ffmpeg the folder pointer stays null, and SetUp takes that as the sign to skip
        // each test.
        if (!haveFfmpeg()) return;
        std::string tmpl = (fs::temp_directory_path() / "selvo-measure-XXXXXX").string();
        // mkdtemp fills in the name inside the string's own buffer, so tmpl has to be modifiable.
        // The folder is held by pointer so that null can mean that there is none.
        dir_ = new fs::path(mkdtemp(tmpl.data()));
        std::size_t frames = 0;
        // One float source is encoded into all the formats, so differences between their figures
        // come from the format, not from the music.
        writeFloatWav(*dir_ / "source.wav", richTrack(frames), 44100);
        for (const Format& f : kFormats) {
            const std::string cmd = "ffmpeg -nostdin -v error -y -i " + (*dir_ / "source.wav").string() +
                                    " " + f.args + " " + (*dir_ / f.file).string() + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
    }
    static void TearDownTestSuite() {
        // This runs even when the setup returned early, so the folder is removed only if there is
        // one. Deleting a null pointer does nothing.
        if (dir_) fs::remove_all(*dir_);
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "ffmpeg program not installed";
    }
    // Each run overwrites err.txt, so err() speaks of the latest call and has to be read before
    // the next one. The arguments are not quoted, so the paths must be free of spaces.
    static CliRun measure(const std::string& args) {
        return shell(std::string(SELVO_CLI) + " " + args, *dir_ / "err.txt");
    }
    static std::string err() { return slurp(*dir_ / "err.txt"); }
    static fs::path* dir_;
};
// The static member is declared without inline, so it needs this one definition outside the class.
// It is null until the setup has made the folder.
fs::path* MeasureCli::dir_ = nullptr;

#ifdef SELVO_HAVE_EBUR128
struct Reference {
    double integrated, lra, truePeak, samplePeak, momentaryMax = -HUGE_VAL, shortTermMax = -HUGE_VAL;
};

// libebur128 on the samples the ffmpeg program decodes, at the file's own rate, fed 100 ms at a time.
Reference reference(const fs::path& file, int rate) {
    // ffmpeg decodes to raw stereo floats on its standard output. Asking for the file's own rate
    // avoids a resampling that would alter the peaks.
    const std::string cmd =
        "ffmpeg -nostdin -v error -i " + file.string() + " -f f32le -ac 2 -ar " + std::to_string(rate) + " -";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK |
                                         EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_M | EBUR128_MODE_S);
    // 100 ms at a time: 4410 frames at 44.1 kHz, 4800 at 48 kHz. The windows are read after every
    // step, so the hop sets how finely their highest values are found.
    const std::size_t hop = static_cast<std::size_t>(std::lround(rate * 0.1));
    std::vector<float> buf(2 * hop);
    Reference r{};
    r.momentaryMax = r.shortTermMax = -HUGE_VAL;
    std::size_t steps = 0;
    for (;;) {
        const std::size_t got = std::fread(buf.data(), sizeof(float) * 2, hop, p);
        if (got == 0) break;
        ebur128_add_frames_float(st, buf.data(), got);
        // A short last block still counts for the overall loudness and the peaks, but not for the
        // window maxima, which are taken at full steps.
        if (got < hop) break;
        ++steps;
        double v;
        // A momentary window is 400 ms, or 4 hops. Before that it is partly empty and would give
        // figures that belong to no full window.
        if (steps >= 4 && ebur128_loudness_momentary(st, &v) == EBUR128_SUCCESS)
            r.momentaryMax = std::max(r.momentaryMax, v);
        // The short-term window is 3 s, so it is full from the 30th hop on.
        if (steps >= 30 && ebur128_loudness_shortterm(st, &v) == EBUR128_SUCCESS)
            r.shortTermMax = std::max(r.shortTermMax, v);
    }
    pclose(p);
    ebur128_loudness_global(st, &r.integrated);
    ebur128_loudness_range(st, &r.lra);
    double a = 0, b = 0;
    ebur128_true_peak(st, 0, &a);
    ebur128_true_peak(st, 1, &b);
    // libebur128 gives peaks as amplitudes, so they are turned into decibels here: 1.0 is 0 dB and
    // 0.5 about -6 dB. The higher of the two channels counts.
    r.truePeak = 20 * std::log10(std::max(a, b));
    ebur128_sample_peak(st, 0, &a);
    ebur128_sample_peak(st, 1, &b);
    r.samplePeak = 20 * std::log10(std::max(a, b));
    ebur128_destroy(&st);
    return r;
}
#endif

TEST_F(MeasureCli, EveryFormatAgreesWithLibebur128) {
    // One command measures all the formats, which also tests that the array follows the order of
    // the names.
    std::string args = "measure --json";
    for (const Format& f : kFormats) args += " " + (*dir_ / f.file).string();
    const CliRun run = measure(args);
    ASSERT_EQ(run.rc, 0) << err();
    const auto all = nlohmann::json::parse(run.out);
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), std::size(kFormats));
    for (std::size_t k = 0; k < std::size(kFormats); ++k) {
        const Format& f = kFormats[k];
        const auto& j = all[k];
        SCOPED_TRACE(f.file);
        EXPECT_EQ(j["file"], (*dir_ / f.file).string());
        EXPECT_EQ(j["sampleRate"], f.rate);
        EXPECT_EQ(j["channels"], 2);
        // Lossy formats may add a little at the ends, so 50 ms either way is accepted.
        EXPECT_NEAR(j["duration"].get<double>(), 30.0, 0.05);
        // The duration and the frame count have to agree exactly after rounding: 30 s at 44100 Hz
        // is 1323000 frames.
        EXPECT_EQ(j["frames"].get<std::size_t>(),
                  static_cast<std::size_t>(std::llround(j["duration"].get<double>() * f.rate)));
        for (const char* key :
             {"integrated", "truePeak", "samplePeak", "momentaryMax", "shortTermMax", "lra"})
            ASSERT_TRUE(j[key].is_number()) << key;
#ifdef SELVO_HAVE_EBUR128
        // The reference is computed from the same encoded file, so what the codec changed affects
        // both sides alike.
        const Reference ref = reference(*dir_ / f.file, f.rate);
        EXPECT_NEAR(j["integrated"].get<double>(), ref.integrated, 0.1);
        EXPECT_NEAR(j["momentaryMax"].get<double>(), ref.momentaryMax, 0.1);
        EXPECT_NEAR(j["shortTermMax"].get<double>(), ref.shortTermMax, 0.1);
        // The sample peak needs no interpolation, so two correct programs differ by no more than
        // decoding or rounding, and 0.01 is enough.
        EXPECT_NEAR(j["samplePeak"].get<double>(), ref.samplePeak, 0.01);
        // Different interpolation filters: true peaks agree to a few tenths of a dB.
        EXPECT_NEAR(j["truePeak"].get<double>(), ref.truePeak, 0.3);
        // The standard range, read from every 100 ms short-term value (libebur128 reads one a
        // second): the same within half a unit.
        EXPECT_NEAR(j["lra"].get<double>(), ref.lra, 0.5);
#endif
    }
}

TEST_F(MeasureCli, FailuresAreReportedAndTheOthersStillMeasured) {
    const fs::path bad = *dir_ / "notes.flac";
    // The name says FLAC but the content is text, so the extension alone must not get the file
    // accepted.
    std::ofstream(bad) << "not audio at all\n";
    const CliRun run = measure("measure --json " + bad.string() + " " + (*dir_ / "missing.wav").string() +
                               " " + (*dir_ / "wav16.wav").string() + " " + dir_->string());
    // One failure decides the exit status, though the good file is still measured and reported.
    EXPECT_EQ(run.rc, 1);
    const auto all = nlohmann::json::parse(run.out);
    // Four names were given, so the report is an array even with a single result left in it.
    // Elsewhere in these tests one name gives a plain object.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["file"], (*dir_ / "wav16.wav").string());
    const std::string e = err();
    // What cannot be decoded is an unsupported format; what cannot be read says why.
    const std::pair<fs::path, std::string> said[] = {{bad, "Format non pris en charge ("},
                                                     {*dir_ / "missing.wav", "Fichier introuvable"},
                                                     {*dir_, "Dossier, pas un fichier"}};
    for (const auto& [p, text] : said)
        EXPECT_NE(e.find("selvo-cli: " + p.string() + ": " + text), std::string::npos) << e;
}

// Files are measured side by side, but the report is the one a file-by-file run gives, in the
// order named; and the streamed measurement is the one of the whole decoded track.
TEST_F(MeasureCli, SeveralFilesReportAsOneByOne) {
    std::string names;
    std::string oneByOne;
    for (const Format& f : kFormats) {
        const std::string file = (*dir_ / f.file).string();
        names += " " + file;
        const CliRun one = measure("measure " + file);
        ASSERT_EQ(one.rc, 0) << err();
        // One extra newline separates two reports, with none before the first. The joined text has
        // to match a single run over all the files to the byte.
        oneByOne += (oneByOne.empty() ? "" : "\n") + one.out;
    }
    const CliRun all = measure("measure" + names);
    ASSERT_EQ(all.rc, 0) << err();
    EXPECT_EQ(all.out, oneByOne);

    const CliRun json = measure("measure --json" + names);
    ASSERT_EQ(json.rc, 0) << err();
    const auto j = nlohmann::json::parse(json.out);
    for (std::size_t k = 0; k < std::size(kFormats); ++k) {
        const fs::path file = *dir_ / kFormats[k].file;
        SCOPED_TRACE(file);
        const auto bytes = selvo::readWholeFile(file);
        ASSERT_TRUE(bytes.ok()) << bytes.detail;
        // The whole file is decoded in memory here, while the tool works through it in pieces. The
        // rate compared below makes sure that both measured at the same one.
        const selvo::Outcome<selvo::DecodedAudio> whole = selvo::decodeAudio(*bytes.value, 48000);
        ASSERT_TRUE(whole.ok()) << whole.detail;
        const selvo::TrackMeasurement m = selvo::measureAudio(whole.value->audio);
        EXPECT_EQ(j[k]["frames"].get<std::size_t>(), m.frames);
        EXPECT_EQ(j[k]["sampleRate"].get<int>(), m.sampleRate);
        // The comparison is exact on purpose. It also requires the JSON to carry enough digits to
        // give back the same double.
        EXPECT_EQ(j[k]["integrated"].get<double>(), m.integrated);
        EXPECT_EQ(j[k]["truePeak"].get<double>(), m.truePeak);
        EXPECT_EQ(j[k]["samplePeak"].get<double>(), m.samplePeak);
        EXPECT_EQ(j[k]["lra"].get<double>(), m.lra);
    }
}

TEST_F(MeasureCli, CutWavIsMeasuredAsFarAsItGoesWithAWarning) {
    const fs::path whole = *dir_ / "wav16.wav", cut = *dir_ / "cut.wav";
    const std::string bytes = slurp(whole);
    // The 8 bytes skipped are the word "data" and its size. It is searched for because ffmpeg may
    // put other chunks before it. A 16-bit stereo frame takes 4 bytes, and half of the 1323000
    // frames leaves 661500.
    const std::size_t header = bytes.find("data") + 8, frames = (bytes.size() - header) / 4 / 2;
    fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
    // The header is left alone, so it still announces the full length: that is what makes the file
    // a truncated one.
    fs::resize_file(cut, header + frames * 4); // half the data, whole frames
    const CliRun run = measure("measure --json " + cut.string());
    // A cut WAV is a warning and not a failure: exit 0, the figures in the report, and the notice
    // on standard error.
    ASSERT_EQ(run.rc, 0) << err();
    const auto j = nlohmann::json::parse(run.out);
    EXPECT_EQ(j["frames"].get<std::size_t>(), frames);
    EXPECT_NE(err().find("selvo-cli: " + cut.string() + ": fichier WAV tronqué, lu jusqu’où il va ("),
              std::string::npos)
        << err();

    // A cut FLAC stays refused: only a WAV's data is read as far as it goes.
    const fs::path flac = *dir_ / "cut.flac";
    fs::copy_file(*dir_ / "track.flac", flac, fs::copy_options::overwrite_existing);
    fs::resize_file(flac, fs::file_size(flac) / 2);
    // The same kind of cut in a compressed file gives exit 1.
    EXPECT_EQ(measure("measure " + flac.string()).rc, 1);
    fs::remove(cut);
    fs::remove(flac);
}

TEST_F(MeasureCli, TextReportUsageErrorsAndSilence) {
    const CliRun text = measure("measure " + (*dir_ / "wav24.wav").string());
    EXPECT_EQ(text.rc, 0);
    // The first two labels include the spaces up to the value, so the column width of the text
    // report is tested along with the words.
    for (const char* label : {"sample rate      44100 Hz", "channels         2", "integrated", "true peak",
                              "sample peak", "momentary max", "short-term max", "loudness range"})
        EXPECT_NE(text.out.find(label), std::string::npos) << label << "\n" << text.out;

    // Exit 2 marks a wrong command line, here no file at all and then an unknown option. A file
    // that can't be measured gives 1.
    EXPECT_EQ(measure("measure").rc, 2);
    EXPECT_EQ(measure("measure --bogus " + (*dir_ / "wav24.wav").string()).rc, 2);

    // Digital silence: no loudness (null) and a floored peak.
    const fs::path silent = *dir_ / "silent.wav";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=48000:cl=stereo -t 5 " +
                           silent.string() + " >/dev/null 2>&1")
                              .c_str()),
              0);
    const CliRun s = measure("measure --json " + silent.string());
    ASSERT_EQ(s.rc, 0) << err();
    const auto j = nlohmann::json::parse(s.out);
    EXPECT_TRUE(j["integrated"].is_null());
    EXPECT_TRUE(j["momentaryMax"].is_null());
    EXPECT_TRUE(j["shortTermMax"].is_null());
    // The logarithm of zero has no finite value, so the peak of silence stops at a floor of -240
    // dB and stays a number in the JSON.
    EXPECT_DOUBLE_EQ(j["samplePeak"].get<double>(), -240.0);
}

// The streamed measurement cuts the track into chunks (and may measure the peaks on a second
// thread): the figures are the whole track's, whatever the pieces it is fed in. A peak right
// after the first chunk boundary needs the samples before the boundary.
TEST(TrackMeter, PiecesAndThreadsGiveTheWholeTracksFigures) {
    // Stereo is the usual case; six channels show that the channels after the first two are also
    // fed, measured and counted.
    for (const int channels : {2, 6}) {
        selvo::AudioBuffer b;
        b.sampleRate = 44100;
        b.channels.assign(static_cast<std::size_t>(channels), std::vector<float>(5 * 44100));
        std::mt19937 rng(3);
        // The noise stays within ±0.3, so the burst of ±0.95 put in below is the clear peak.
        std::uniform_real_distribution<float> u(-0.3f, 0.3f);
        for (auto& c : b.channels)
            for (auto& x : c) x = u(rng);
        // The peak in the last channel: every channel's peaks count.
        for (std::size_t k = 0; k < 4; ++k) b.channels.back()[65536 + 2 + k] = k % 2 ? -0.95f : 0.95f;
        // The burst covers samples 65538 to 65541. An interpolation filter started afresh at 65536
        // would lack the samples before it and give another true peak.
        const selvo::TrackMeasurement whole = selvo::measureAudio(b);
        for (bool thread : {false, true})
            for (std::size_t piece :
                 {std::size_t(1), std::size_t(5), std::size_t(4096), std::size_t(70000)}) {
                SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(piece) +
                             (thread ? " with a peak thread" : ""));
                // Each combination gets a new meter, since a meter accumulates over its calls and
                // would otherwise carry on from the last one.
                selvo::TrackMeter meter(b.sampleRate, channels, thread);
                // Pieces of 1 and 5 are shorter than the interpolation needs around a sample, and
                // 70000 runs past the boundary in one call. The last piece is cut to fit: with
                // 4096 it has 3412 of the 220500 frames.
                for (std::size_t i = 0; i < b.frames(); i += piece) {
                    std::vector<const float*> planes;
                    // The pointers move on by i, so each call sees where the previous one stopped.
                    // They point into b, which has to stay unchanged meanwhile.
                    for (const auto& c : b.channels) planes.push_back(c.data() + i);
                    meter.process(planes.data(), std::min(piece, b.frames() - i));
                }
                const selvo::TrackMeasurement m = meter.result();
                // Equality is exact: cutting the track or using a thread must not change even the
                // last bit, which also requires sums to be made in the same order.
                EXPECT_EQ(m.frames, whole.frames);
                EXPECT_EQ(m.integrated, whole.integrated);
                EXPECT_EQ(m.truePeak, whole.truePeak);
                EXPECT_EQ(m.samplePeak, whole.samplePeak);
                EXPECT_EQ(m.momentaryMax, whole.momentaryMax);
                EXPECT_EQ(m.shortTermMax, whole.shortTermMax);
                EXPECT_EQ(m.lra, whole.lra);
            }
        // The truePeak of the whole arrays at once is the reference.
        EXPECT_EQ(whole.truePeak, selvo::gToDb(selvo::truePeak(b.channels[channels - 2].data(),
                                                               b.channels[channels - 1].data(), b.frames())));
    }
}

// A float WAV (WAVE_FORMAT_EXTENSIBLE with `mask` when it is not 0, else plain) of 5 s at 48 kHz:
// in each channel a tone of its own frequency and level.
std::vector<std::vector<float>> writeMultichannel(const fs::path& p, int channels, std::uint32_t mask) {
    constexpr int rate = 48000;
    // 5 × 48000 = 240000 frames per channel. The channels are also returned separately, so the
    // caller can give libebur128 the samples that were written.
    std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels), std::vector<float>(5 * rate));
    for (int c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < planes[0].size(); ++i)
            planes[static_cast<std::size_t>(c)][i] =
                static_cast<float>((0.1 + 0.05 * c) * std::sin(2 * std::numbers::pi * (200.0 + 300.0 * c) *
                                                               static_cast<double>(i) / rate));
    // A WAV stores one sample of each channel in turn, so the frame loop is outside and the
    // channel loop inside.
    std::string data;
    for (std::size_t i = 0; i < planes[0].size(); ++i)
        for (const auto& pl : planes) data.append(reinterpret_cast<const char*>(&pl[i]), 4);
    // Gives the n low bytes of v, lowest first, as WAV wants them: le(0xFFFE, 2) is FE then FF.
    auto le = [](std::uint64_t v, int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
        return b;
    };
    // Bytes per frame: 24 for six float channels, so 1152000 bytes per second at 48 kHz.
    const auto align = static_cast<std::uint32_t>(4 * channels);
    std::string fmt = le(mask ? 0xFFFE : 3, 2) + le(static_cast<std::uint32_t>(channels), 2) + le(rate, 4) +
                      le(rate * align, 4) + le(align, 2) + le(32, 2);
    // The extension adds 2 + 2 + 4 + 4 + 12 = 24 bytes, so the format chunk grows from 16 to 40.
    // The length of 12 is given explicitly because the text starts with a zero byte, at which a
    // plain C string would end.
    if (mask) // cbSize, valid bits, the mask, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
        fmt += le(22, 2) + le(32, 2) + le(mask, 4) + le(3, 4) +
               std::string("\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 12);
    // The RIFF size is made of 4 bytes for "WAVE", 8 for each of the two chunk headers, and the
    // contents of both chunks. For mono without a mask: 4 + 8 + 16 + 8 + 960000 = 960036.
    std::ofstream(p, std::ios::binary) << "RIFF" << le(4 + 8 + fmt.size() + 8 + data.size(), 4) << "WAVEfmt "
                                       << le(fmt.size(), 4) << fmt << "data" << le(data.size(), 4) << data;
    return planes;
}

// Every channel counts by BS.1770's weights (surrounds 1.41, LFE left out), as libebur128 counts
// them with the matching channel map; the report names the channels measured.
TEST_F(MeasureCli, EveryChannelCountsByItsWeight) {
    struct Case {
        const char* name;
        int channels;
        std::uint32_t mask;
        std::vector<std::string> measured;
        std::string text;
    };
    // Each mask has one bit per channel: 0x3F is bits 0 to 5, 0x60F has bits 9 and 10 for the side
    // pair, 0x107 has bit 8 for the back centre. A mask of 0 writes the plain format, and the
    // layout then has to follow from the channel count.
    const Case cases[] = {
        {"5.1", 6, 0x3F, {"FL", "FR", "FC", "BL", "BR"}, "FL FR FC BL BR (LFE left out)"},
        {"5.1 side", 6, 0x60F, {"FL", "FR", "FC", "SL", "SR"}, "FL FR FC SL SR (LFE left out)"},
        {"6 channels, no mask", 6, 0, {"FL", "FR", "FC", "BL", "BR"}, "FL FR FC BL BR (LFE left out)"},
        {"quad", 4, 0x33, {"FL", "FR", "BL", "BR"}, "FL FR BL BR"},
        {"4.0", 4, 0x107, {"FL", "FR", "FC", "BC"}, "FL FR FC BC"},
        {"stereo", 2, 0, {"FL", "FR"}, "FL FR"},
        {"mono", 1, 0, {"FC"}, "FC (counted on both sides)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = *dir_ / "multi.wav";
        const auto planes = writeMultichannel(file, c.channels, c.mask);
        const CliRun run = measure("measure --json " + file.string());
        ASSERT_EQ(run.rc, 0) << err();
        const auto j = nlohmann::json::parse(run.out);
        EXPECT_EQ(j["channels"], c.channels);
        EXPECT_EQ(j["measuredChannels"].get<std::vector<std::string>>(), c.measured);
        // The text report is a second run over the same file; its line names the channels in the
        // same order and says what was left out or doubled.
        const CliRun text = measure("measure " + file.string());
        EXPECT_NE(text.out.find("  measured         " + c.text + "\n"), std::string::npos) << text.out;
#ifdef SELVO_HAVE_EBUR128
        ebur128_state* st = ebur128_init(static_cast<unsigned>(c.channels), 48000, EBUR128_MODE_I);
        int k = 0; // without a mask, libebur128's own map for the count is the usual layout
        // The channels of a WAV follow the mask bits from the lowest up, so k advances just for
        // bits that are set. For 0x107, bits 0, 1, 2 and 8 become channels 0 to 3: left, right,
        // centre, centre.
        for (int bit = 0; bit < 32 && c.mask; ++bit) {
            if (!(c.mask >> bit & 1u)) continue;
            const int type = bit == 0                ? EBUR128_LEFT
                             : bit == 1              ? EBUR128_RIGHT
                             : bit == 2              ? EBUR128_CENTER
                             : bit == 3              ? EBUR128_UNUSED
                             : bit == 4 || bit == 9  ? EBUR128_LEFT_SURROUND
                             : bit == 5 || bit == 10 ? EBUR128_RIGHT_SURROUND
                                                     : EBUR128_CENTER; // BC: weight 1
            ebur128_set_channel(st, static_cast<unsigned>(k++), type);
        }
        // A single channel is meant to be heard from both speakers, so it is counted twice, which
        // makes it 3 LU louder than if it were counted once.
        if (c.channels == 1) ebur128_set_channel(st, 0, EBUR128_DUAL_MONO);
        std::vector<float> interleaved;
        for (std::size_t i = 0; i < planes[0].size(); ++i)
            for (const auto& pl : planes) interleaved.push_back(pl[i]);
        ebur128_add_frames_float(st, interleaved.data(), planes[0].size());
        double ref = 0;
        ebur128_loudness_global(st, &ref);
        ebur128_destroy(&st);
        // The samples are the same on both sides and nothing was encoded, so the tolerance is half
        // the one used for the compressed formats.
        EXPECT_NEAR(j["integrated"].get<double>(), ref, 0.05);
#endif
    }
}

TEST(DemoCli, MastersItsBuiltInTrackAndPrintsTheReport) {
    char folder[] = "/tmp/selvo-demo-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    // This test is outside the fixture and uses no ffmpeg command of its own, so it also runs
    // where the others are skipped. Its errors are discarded, leaving the JSON on standard output.
    const CliRun run = shell(std::string(SELVO_CLI) + " demo --json " + folder, "/dev/null");
    ASSERT_EQ(run.rc, 0);
    const auto j = nlohmann::json::parse(run.out);
    EXPECT_EQ(j["source"]["sampleRate"], 44100);
    EXPECT_DOUBLE_EQ(j["source"]["duration"].get<double>(), 20.0);
    EXPECT_TRUE(j["source"]["integrated"].is_number());
    // No target is given on the command line, so this is the default of the demo.
    EXPECT_EQ(j["autolevel"]["target"], -14.0);
    // The target is looked for in the finished export and not in the passes before it, with half a
    // unit allowed.
    EXPECT_NEAR(j["export"]["lufs"].get<double>(), -14, 0.5);
    EXPECT_LT(j["export"]["truePeak"].get<double>(), -0.9);
    // The folder was given as an absolute path and the reported path is used as it is, so it has
    // to be valid from the test's own working folder.
    EXPECT_TRUE(std::filesystem::exists(j["export"]["path"].get<std::string>()));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "Selvo Demo.wav"));
    // The folder was made for this test alone, so it is removed with whatever the demo wrote in
    // it.
    std::filesystem::remove_all(folder);
}

} // namespace
