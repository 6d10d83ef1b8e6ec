// End-to-end runs of `selvo-cli master` on files made by the ffmpeg program.
#include "base/file_read.hpp"
#include "dsp/loudness.hpp"
#include "intake/decode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace selvo {
namespace {

namespace fs = std::filesystem;

// rc starts at -1, a value no exited process can give (0 to 255), so a run that ended in some
// other way never looks like a success.
struct CliRun {
    int rc = -1;
    std::string out, err;
};

// Reads bytes as they are, without newline conversion, so the tests can compare whole files. A
// file that is absent or empty gives an empty string.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The tests share one folder and its source files, made once for the suite. A test that writes a
// master therefore removes it at the end, since without --force the next run to the same name
// would be refused.
class MasterCli : public ::testing::Test {
  protected:
    static inline fs::path dir;
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X characters in place, so this has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/selvo-master-cli-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // Ten seconds of a tone over pink noise, about -29 LUFS, in the formats the tool reads.
        const std::string src =
            "-f lavfi -i sine=frequency=220:duration=10 -f lavfi -i anoisesrc=d=10:c=pink:a=0.3 "
            "-filter_complex \"[0]volume=0.5[a];[a][1]amix=inputs=2,aformat=channel_layouts=stereo\"";
        // No codec is given, so ffmpeg picks one from each extension. Ten seconds at 44100 Hz make
        // the 441000 frames that the tests count on.
        for (const char* name : {"song.wav", "song.flac", "song.mp3", "song.ogg", "song.aiff", "song.m4a"})
            ffmpeg(src + " -ar 44100", name);
        // Three seconds at 96 kHz are 288000 frames, which the 48 kHz MP3 test expects to see
        // halved.
        ffmpeg("-f lavfi -i sine=frequency=1000:duration=3 -ac 2", "hi.wav", 96000);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // Writes `name` inside the shared folder. `input` goes to the shell as it stands because it
    // holds options and filters, so a caller that puts a path in it quotes the path itself. A rate
    // of 0 leaves -ar out and ffmpeg keeps the rate it has.
    static void ffmpeg(const std::string& input, const std::string& name, int rate = 0) {
        const std::string cmd = "ffmpeg -loglevel error -y " + input +
                                (rate ? " -ar " + std::to_string(rate) : "") + " " +
                                quote((dir / name).string());
        // A fatal assertion needs a void function and leaves only this helper: the caller
        // continues after a failed command, with the failure recorded.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    // Runs the tool through the shell. `args` is not quoted, so the shell splits it into words,
    // and a value with spaces needs quotes of its own, as the preset name 'Club / EDM fort' has.
    static CliRun cli(const std::string& args) {
        CliRun r;
        const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
        // Changing to the test folder first lets the cases use bare file names and makes the
        // reported paths relative to it. With standard input on /dev/null a run can't wait for the
        // terminal.
        const std::string cmd = "cd " + quote(dir.string()) + " && " + quote(SELVO_CLI) + " " + args + " > " +
                                quote(out.string()) + " 2> " + quote(err.string()) + " < /dev/null";
        // std::system gives a wait status, not the exit code: on Linux an exit of 3 arrives as
        // 768, and WEXITSTATUS gets the 3 back.
        const int status = std::system(cmd.c_str());
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readText(out);
        r.err = readText(err);
        // Both captures are deleted before returning, so they are not in the folder when a test
        // looks at what the run left there.
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    // Nothing but the expected files: no temporary or partial file left behind.
    static std::vector<std::string> leftovers() {
        // Names that start with a dot or contain ".part" count as remains of an unfinished write.
        // The sources and finished masters match neither pattern, so an empty list is the good
        // result even while they are present.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const auto n = e.path().filename().string();
            if (n.starts_with(".") || n.find(".part") != std::string::npos) names.push_back(n);
        }
        return names;
    }

    // Decodes a written master on its own, so that the tests can hold the file against the report.
    // With 0 as the rate argument, the tests expect the file's own rate back: 44100 for the WAV
    // masters, 48000 for the MP3 of the 96 kHz track.
    static AudioBuffer decodeFile(const fs::path& p) {
        const auto bytes = readWholeFile(p);
        EXPECT_TRUE(bytes.ok()) << bytes.detail;
        // ASSERT can't be used in a function that returns a value, so a failed read is recorded by
        // EXPECT and then left by hand with an empty buffer.
        if (!bytes.ok()) return {};
        auto d = decodeAudio(*bytes.value, 0);
        EXPECT_TRUE(d.ok()) << d.detail;
        return d.value->audio;
    }
};

TEST_F(MasterCli, MastersToTheTargetBesideTheInput) {
    const CliRun r = cli("master song.wav --json --target -12");
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    // Without -o the master goes beside the input, named after it with " - Master" added before
    // the extension.
    const fs::path out = dir / "song - Master.wav";
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(j["export"]["path"], "song - Master.wav");
    EXPECT_EQ(j["export"]["format"], "24");
    EXPECT_EQ(j["export"]["sampleRate"], 44100);
    EXPECT_EQ(j["export"]["frames"], 441000);
    // A 44-byte header, then 3 bytes for each of 2 channels per frame: 44 + 6 × 441000 = 2646044
    // bytes. An extra chunk or a lost frame would change the size.
    EXPECT_EQ(fs::file_size(out), 44 + 6 * 441000u);
    // A wide margin, from -33 to -25: this checks that the source was measured at all, not how
    // precisely.
    EXPECT_NEAR(j["source"]["integrated"].get<double>(), -29, 4);
    const auto& al = j["autolevel"];
    ASSERT_TRUE(al.is_object());
    EXPECT_EQ(al["target"], -12.0);
    // At least two passes are needed here because the first runs at gain 0, which leaves this
    // source some 17 dB short of the target. Four is the most allowed.
    EXPECT_GE(al["passes"].size(), 2u);
    EXPECT_LE(al["passes"].size(), 4u);
    EXPECT_EQ(al["passes"][0]["gain"], 0.0);
    // The settings carry the gain of the last pass, corrected once more unless it was on target.
    const double lastGain = al["passes"].back()["gain"].get<double>(), lastI = al["I"].get<double>();
    const double finalGain = j["settings"]["lim"]["gain"].get<double>();
    // Within 0.15 of the target the last gain is kept. Otherwise the miss is added: a last pass at
    // gain 15 that measured -12.4 would give 15 + 0.4 = 15.4. The result is held between -12 and
    // 24.
    if (std::fabs(-12 - lastI) < 0.15)
        EXPECT_EQ(finalGain, lastGain);
    else
        EXPECT_DOUBLE_EQ(finalGain, std::clamp(lastGain + (-12 - lastI), -12.0, 24.0));
    EXPECT_NEAR(j["export"]["lufs"].get<double>(), -12, 0.3);
    // The ceiling is -1, and a tenth of a decibel is allowed for the measurement, so anything up
    // to -0.9 passes.
    EXPECT_LE(j["export"]["truePeak"].get<double>(), -1 + 0.1);
    // Position 5 means that the loudness before the unit takes five bytes, as "-12.0" does. A
    // typographic minus sign would take three bytes and move the match.
    EXPECT_EQ(j["export"]["summary"].get<std::string>().find(" LUFS · "), 5u);

    // The file says what the report says.
    const auto audio = decodeFile(out);
    // These figures come from decoding the file, so a report that is right about a wrong file
    // would still fail.
    EXPECT_EQ(audio.sampleRate, 44100);
    EXPECT_EQ(audio.frames(), 441000u);
    EXPECT_TRUE(leftovers().empty());
    // The next run with the default name would find this file and refuse to replace it.
    fs::remove(out);
}

TEST_F(MasterCli, RefusesToOverwrite) {
    const fs::path out = dir / "keep.wav";
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // the tool sees it.
    std::ofstream(out) << "precious";
    struct Case {
        const char* args;
        int rc;
        const char* message;
    };
    // The refusals, in order: an existing output without --force, the input itself even with
    // --force, the input spelled another way (./song.flac), a folder that does not exist, and a
    // folder given as the output. --force lifts the first kind alone.
    const Case cases[] = {
        {"master song.flac -o keep.wav --no-autolevel", 1, "existe déjà"},
        {"master song.flac -o song.flac --no-autolevel --force", 1, "fichier d’entrée"},
        {"master song.flac -o ./song.flac --no-autolevel", 1, "fichier d’entrée"},
        {"master song.flac -o missing/x.wav --no-autolevel", 1, "dossier introuvable"},
        {"master song.flac -o . --no-autolevel --force", 1, "dossier"},
    };
    // The input is read before the runs because two cases name it as the output, and its bytes
    // have to be the same afterwards.
    const auto inputBefore = readText(dir / "song.flac");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refusal is told on standard error alone, so a script that reads standard output gets
        // nothing to mistake for a report.
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_EQ(readText(out), "precious");
    EXPECT_EQ(readText(dir / "song.flac"), inputBefore);

    const CliRun forced = cli("master song.flac -o keep.wav --no-autolevel --format 16 --force");
    ASSERT_EQ(forced.rc, 0) << forced.err;
    // At 16 bits a stereo frame takes 4 bytes: 44 + 4 × 441000 = 1764044. The size also proves
    // that the eight bytes of "precious" were replaced.
    EXPECT_EQ(fs::file_size(out), 44 + 4 * 441000u);
    EXPECT_TRUE(leftovers().empty());
    fs::remove(out);
}

TEST_F(MasterCli, BadInputGetsAClearErrorAndNoFile) {
    // Five thousand letters are neither an audio file nor JSON, so the same file serves as a bad
    // input and as a bad settings file.
    std::ofstream(dir / "noise.wav") << std::string(5000, 'x');
    struct Case {
        const char* args;
        int rc;
        const char* message;
        const char* output; // must not exist afterwards
    };
    // Exit 1 is for files that can't be found or understood, exit 2 for option values that are
    // wrong. The message for an unknown preset has to mention the preset Neutre, and the one for
    // an unknown format has to mention mp3.
    const Case cases[] = {
        {"master noise.wav", 1, "noise.wav", "noise - Master.wav"},
        {"master absent.wav", 1, "absent.wav", "absent - Master.wav"},
        {"master song.wav --preset Inconnu -o x.wav", 2, "Neutre", "x.wav"},
        {"master song.wav --format flac -o x.wav", 2, "mp3", "x.wav"},
        {"master song.wav --settings absent.json -o x.wav", 1, "absent.json", "x.wav"},
        {"master song.wav --settings noise.wav -o x.wav", 1, "objet JSON", "x.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The first two cases give no -o, so the name checked is the default one built from the
        // input.
        EXPECT_FALSE(fs::exists(dir / c.output));
    }
    EXPECT_TRUE(leftovers().empty());
}

// Options that are wrong in themselves or together: exit 2, a French message naming the fault,
// before any work (no output, and an unknown preset is reported even when the output exists).
TEST_F(MasterCli, UsageErrorsSayWhatIsWrong) {
    // This file makes the unknown preset compete with an existing output: the preset has to be the
    // fault reported.
    std::ofstream(dir / "there.wav") << "x";
    struct Case {
        const char* args;
        const char* message;
    };
    // Each message is looked for as a part of standard error, so a row may hold just its telling
    // portion. The limits are written with a typographic minus and the refused value as it was
    // typed: "−40…0 LUFS : -100". An edit has to keep these bytes.
    const Case cases[] = {
        {"master song.wav --target 20 -o x.wav", "--target: cible hors de la plage −40…0 LUFS : 20"},
        {"master song.wav --target -100 -o x.wav", "−40…0 LUFS : -100"},
        {"master song.wav --target -10 --no-autolevel -o x.wav", "--target: sans effet avec --no-autolevel"},
        {"demo --target 3", "--target: cible hors de la plage"},
        {"master song.wav --style edm -o x.wav", "--style: n’a d’effet qu’avec --assistant"},
        {"master song.wav --intensity 0.4 -o x.wav", "--intensity: n’a d’effet qu’avec --assistant"},
        {"master song.wav --dest stream -o x.wav", "--dest: n’a d’effet qu’avec --assistant"},
        {"master song.wav --ai -o x.wav", "--ai: n’a d’effet qu’avec --assistant"},
        {"master song.wav -o x.wav --format mp3", "-o: le nom « x.wav » ne correspond pas à --format mp3"},
        {"master song.wav -o x.mp3 --format 16", "ne correspond pas à --format 16"},
        {"master song.wav --preset Inconnu -o there.wav", "preset inconnu"},
        {"master song.wav --preset Inconnu --settings absent.json -o x.wav", "--preset: preset inconnu"},
        {"master song.wav --bogus", "selvo-cli: argument inattendu : --bogus"},
        {"master song.wav --target loud", "--target: valeur invalide « loud »"},
        {"master song.wav --assistant --dest nowhere",
         "--dest: valeur non admise « nowhere » (valides : genre, stream)"},
        {"master song.wav --target", "--target: valeur manquante"},
        {"master", "FILE est obligatoire"},
        {"", "commande manquante"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.rc, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Rows name either x.wav or x.mp3 as output, so both are checked after each one.
        EXPECT_FALSE(fs::exists(dir / "x.wav"));
        EXPECT_FALSE(fs::exists(dir / "x.mp3"));
    }
    // The existing output keeps its one letter: the run that named it stopped before writing.
    EXPECT_EQ(readText(dir / "there.wav"), "x");
    fs::remove(dir / "there.wav");
}

TEST_F(MasterCli, AnMp3NameMeansMp3) {
    const CliRun r = cli("master song.wav -o named.mp3 --json");
    // MP3 output depends on an encoder that may not be installed. Just that message skips the
    // test; any other failure still reaches the assertion below.
    if (r.rc != 0 && r.err.find("libmp3lame introuvable") != std::string::npos) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["export"]["format"], "mp3");
    const std::string head = readText(dir / "named.mp3").substr(0, 4);
    // An MP3 starts with an ID3 tag or directly with a frame, whose first byte is 0xFF. The cast
    // is needed where char is signed: the byte would read as -1 and never equal 255.
    EXPECT_TRUE(head.starts_with("ID3") || (static_cast<unsigned char>(head[0]) == 0xFF)) << head;
    fs::remove(dir / "named.mp3");
}

// Settings are laid in order: the preset first, then the file over it, key by key. A group that
// the file names in part, such as lim, keeps the preset's other values.
TEST_F(MasterCli, PresetThenSettingsFileThenNoAutolevel) {
    std::ofstream(dir / "mine.json")
        << R"({"lim": {"gain": 3.5, "ceiling": -2}, "sat": {"on": false}, "extra": 1})";
    const CliRun r =
        cli("master song.ogg --preset 'Club / EDM fort' --settings mine.json --no-autolevel --json -o p.wav");
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    // With auto-level off nothing recomputes the gain, so the 3.5 from the file has to come out
    // unchanged.
    EXPECT_TRUE(j["autolevel"].is_null());
    EXPECT_EQ(j["settings"]["lim"]["gain"], 3.5);
    EXPECT_EQ(j["settings"]["lim"]["ceiling"], -2);
    EXPECT_EQ(j["settings"]["lim"]["rel"], 60);   // from the preset
    EXPECT_EQ(j["settings"]["sat"]["on"], false); // the file wins over the preset
    EXPECT_EQ(j["settings"]["width"]["w"], 115);
    // The report holds the settings that were applied, so a key the tool does not know is dropped
    // without failing the run.
    EXPECT_FALSE(j["settings"].contains("extra"));
    // The limit follows the file's ceiling of -2, so a master made with a ceiling of -1 would fail
    // here.
    EXPECT_LE(j["export"]["truePeak"].get<double>(), -2 + 0.1);
    fs::remove(dir / "p.wav");
}

TEST_F(MasterCli, EveryReadableFormatMasters) {
    for (const char* name : {"song.wav", "song.flac", "song.mp3", "song.ogg", "song.aiff", "song.m4a"}) {
        SCOPED_TRACE(name);
        // The six runs write the same out.wav, hence --force from the second one on.
        const CliRun r = cli(std::string("master ") + name + " --no-autolevel -o out.wav --force");
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.out.find("out.wav"), std::string::npos);
        const auto audio = decodeFile(dir / "out.wav");
        EXPECT_EQ(audio.sampleRate, 44100);
        // 3000 frames are about 68 ms at 44.1 kHz, room for the padding but not for a lost stretch
        // of music.
        EXPECT_NEAR(static_cast<double>(audio.frames()), 441000, 3000); // lossy formats pad a little
    }
    fs::remove(dir / "out.wav");
}

TEST_F(MasterCli, Mp3OfA96kTrackIs48k) {
    const CliRun r = cli("master hi.wav --format mp3 --json");
    if (r.rc != 0 && r.err.find("libmp3lame introuvable") != std::string::npos) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    // The default name takes its extension from --format, not from the input.
    EXPECT_EQ(j["export"]["path"], "hi - Master.mp3");
    // MPEG-1 Layer III goes no higher than 48 kHz, so the 96 kHz source is halved: 288000 frames
    // become 144000.
    EXPECT_EQ(j["export"]["sampleRate"], 48000);
    EXPECT_EQ(j["export"]["frames"], 144000);
    EXPECT_EQ(decodeFile(dir / "hi - Master.mp3").sampleRate, 48000);
    fs::remove(dir / "hi - Master.mp3");
}

TEST_F(MasterCli, Mp3OfAFewFramesIsAsLongAsTheSource) {
    // An MP3 frame holds 1152 samples. The lengths lie far below one frame, just under it, exactly
    // on it and one sample over, where a second frame is needed.
    for (const int frames : {1, 1000, 1152, 1153}) {
        SCOPED_TRACE(frames);
        // The sine has no duration and would never end; atrim stops it. end_sample is the first
        // sample dropped, so 1000 keeps samples 0 to 999. The tone is made at the output rate, so
        // no resampling changes the count.
        ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -af atrim=end_sample=" +
                   std::to_string(frames),
               "few.wav", 44100);
        // --force is needed because few.mp3 is still there from the previous length.
        const CliRun r = cli("master few.wav -o few.mp3 --force --no-autolevel --json");
        if (r.rc != 0 && r.err.find("libmp3lame introuvable") != std::string::npos) GTEST_SKIP() << r.err;
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["export"]["frames"], frames);
        // The encoder adds delay and padding, so the exact length comes back only if the file says
        // how much to trim and the decoder does it.
        EXPECT_EQ(decodeFile(dir / "few.mp3").frames(), static_cast<std::size_t>(frames));
    }
    fs::remove(dir / "few.wav");
    fs::remove(dir / "few.mp3");
}

TEST_F(MasterCli, DemoSaysWhyItsFileCouldNotBeWritten) {
    // A file size limit makes the writes themselves fail, whoever runs the test (root included).
    const fs::path demo = dir / "demo-limited";
    fs::create_directory(demo);
    const fs::path err = dir / "demo-err.txt";
    // A process that exceeds the file size limit is normally killed by SIGXFSZ. The empty trap
    // makes it ignored, and the tool inherits that, so its write fails with an error it can
    // report. Bash counts the limit in units of 1024 bytes: 64 is 64 KiB.
    const std::string cmd = "trap '' XFSZ; ulimit -f 64; " + quote(SELVO_CLI) + " demo " +
                            quote(demo.string()) + " > /dev/null 2> " + quote(err.string());
    // The command already holds quoted paths; quoting it again passes it to bash as one argument.
    // Bash is named because sh may be another shell with other units for ulimit.
    const int status = std::system(("bash -c " + quote(cmd)).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string said = readText(err);
    EXPECT_NE(said.find("fichier trop volumineux"), std::string::npos) << said;
    // The folder is empty when even the file that hit the limit has been removed.
    EXPECT_TRUE(fs::is_empty(demo)); // nothing written half
    fs::remove_all(demo);
    fs::remove(err);
}

// A target out of reach: the master is written, the exit status is 3 and standard error says why,
// telling a track that cannot be measured from one that the gain's bound keeps from the target.
TEST_F(MasterCli, AnUnreachedTargetHasAStatusOfItsOwnAndSaysWhy) {
    // Loudness is read in blocks of 400 ms, and 0.35 s does not fill one.
    ffmpeg("-f lavfi -i sine=frequency=440:duration=0.35 -ac 2", "clip.wav", 44100);
    // Lowered by 100 dB, the tone lies under the absolute gate at -70 LUFS, so no block counts.
    // The next file, lowered by 50 dB, is the one expected to give a figure but to need more gain
    // than allowed.
    ffmpeg("-f lavfi -i sine=frequency=440:duration=3 -af volume=-100dB -ac 2", "hush.wav", 44100);
    ffmpeg("-f lavfi -i sine=frequency=440:duration=3 -af volume=-50dB -ac 2", "faint.wav", 44100);
    struct Case {
        const char* args;
        int rc;
        const char* reason; // in the report's autolevel.unreached; "" when reached
        const char* says;
    };
    // The two unmeasurable cases share a reason in the report and differ in the words on standard
    // error. The last row is the control, with a target that is reached.
    const Case cases[] = {
        {"master clip.wav -o t.wav --force --json", 3, "unmeasurable",
         "trop courte pour être mesurée (0.35 s"},
        {"master hush.wav -o t.wav --force --json", 3, "unmeasurable", "trop faible pour être mesurée"},
        {"master faint.wav -o t.wav --force --json --target -10", 3, "gainBound",
         "au plus près, le gain du maximizer est à sa borne (+24.0 dB)"},
        {"master song.wav -o t.wav --force --json", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Removing the old master first makes the existence check speak for this run, not for the
        // one before.
        fs::remove(dir / "t.wav");
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_TRUE(fs::exists(dir / "t.wav"));
        const auto j = nlohmann::json::parse(r.out);
        // An empty reason marks the case that reaches its target; testing the first character is
        // enough to tell.
        if (*c.reason) {
            EXPECT_EQ(j["autolevel"]["unreached"], c.reason);
            EXPECT_EQ(j["autolevel"]["reached"], false);
            EXPECT_NE(r.err.find("auto-niveau: cible -"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("t.wav: le master est écrit quand même"), std::string::npos) << r.err;
            // A loudness that could not be measured must not show up in the text as a dash before
            // the unit.
            EXPECT_EQ(j["autolevel"]["text"].get<std::string>().find("— LUFS"), std::string::npos);
        } else {
            EXPECT_TRUE(j["autolevel"]["unreached"].is_null());
            // Standard error is empty on success, so anything written there can be taken as a
            // warning.
            EXPECT_EQ(r.err, "");
        }
    }
    fs::remove(dir / "t.wav");
}

// A source of more than two channels is mixed to stereo as the chain's input mixes it: master says
// so, and its source figures are those of the mix it masters.
TEST_F(MasterCli, ADownMixIsSaidAndTheMixIsWhatIsMeasured) {
    std::string six = "-filter_complex \"";
    // Six tones from 200 to 950 Hz, with volumes from 0.1 to 0.35. Since no two channels are
    // alike, swapping or dropping one changes the loudness compared below.
    for (int c = 0; c < 6; ++c)
        six += "sine=frequency=" + std::to_string(200 + 150 * c) +
               ":duration=3,volume=" + std::to_string(0.1 + 0.05 * c) + "[c" + std::to_string(c) + "];";
    six += "[c0][c1][c2][c3][c4][c5]join=inputs=6:channel_layout=5.1\"";
    ffmpeg(six, "six.wav", 48000);
    ffmpeg(
        "-filter_complex \"sine=d=3[a];sine=d=3[b];sine=d=3[c];[a][b][c]join=inputs=3:channel_layout=3.0\"",
        "three.wav", 48000);
    struct Case {
        const char* file;
        const char* says;
    };
    const Case cases[] = {
        {"six.wav", "six.wav: 6 canaux (5.1) mixés en stéréo pour le master"},
        {"three.wav", "three.wav: 3 canaux : seuls les deux premiers sont masterisés"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const CliRun r = cli(std::string("master ") + c.file + " -o t.wav --force --no-autolevel --json");
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        // Cuts the file name and the ": " after it: for six.wav that is 7 + 2 = 9 characters,
        // leaving "6 canaux (5.1) …". The report gives the sentence without the name and may go on
        // after it.
        const std::string said = std::string(c.says).substr(std::strlen(c.file) + 2);
        EXPECT_TRUE(j["downmix"].get<std::string>().starts_with(said)) << j["downmix"];
        EXPECT_EQ(j["source"]["measuredChannels"], nlohmann::json::array({"mixL", "mixR"}));
    }
    // The 5.1 mix: L + 0.707 (C + Ls), R + 0.707 (C + Rs).
    const AudioBuffer in = decodeFile(dir / "six.wav");
    ASSERT_EQ(in.numberOfChannels(), 6);
    std::vector<float> l(in.frames()), r(in.frames());
    const auto& ch = in.channels;
    for (std::size_t i = 0; i < in.frames(); ++i) {
        // Channels are in the order L, R, C, LFE, Ls, Rs. Index 3 is never read because the LFE
        // has no part in the mix; 0.7071 lowers a channel by 3 dB.
        l[i] = ch[0][i] + 0.70710678f * (ch[2][i] + ch[4][i]);
        r[i] = ch[1][i] + 0.70710678f * (ch[2][i] + ch[5][i]);
    }
    const auto j = nlohmann::json::parse(cli("master six.wav -o t.wav --force --no-autolevel --json").out);
    // The mix rebuilt here is measured with the same loudness code, so the tolerance can be as
    // small as 0.01. A wrong weight or channel would show.
    EXPECT_NEAR(j["source"]["integrated"].get<double>(), measureLUFS(l.data(), r.data(), l.size(), 48000),
                0.01);
    EXPECT_EQ(j["source"]["channels"], 6);
    // The control: a stereo source gives neither a mix entry in the report nor a warning.
    const CliRun stereo = cli("master song.wav -o t.wav --force --no-autolevel --json");
    EXPECT_TRUE(nlohmann::json::parse(stereo.out)["downmix"].is_null());
    EXPECT_EQ(stereo.err, "");
    fs::remove(dir / "t.wav");
}

TEST_F(MasterCli, HelpOfEveryCommandIsInFrench) {
    // The parser's own words and type names never reach the help untranslated.
    const std::regex raw(
        R"(\b(TEXT|INT|UINT|FLOAT|NUMBER|REQUIRED|Usage|Subcommands|Positionals)\b|:\{|\[0 - )");
    // The empty entry asks for the general help. The others end in a space so that --help can be
    // appended directly.
    for (const char* command : {"", "analyze ", "demo ", "master ", "measure ", "play ", "serve "}) {
        SCOPED_TRACE(command);
        const CliRun r = cli(std::string(command) + "--help");
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.out.find("Utilisation"), std::string::npos) << r.out;
        std::smatch m;
        // The match refers into r.out, which therefore has to stay alive and unchanged while m is
        // used in the message.
        EXPECT_FALSE(std::regex_search(r.out, m, raw)) << m.str() << " in\n" << r.out;
    }
    // 65535 is the highest port, so 70000 is refused as a usage error with exit 2.
    const CliRun port = cli("serve --port 70000");
    EXPECT_EQ(port.rc, 2);
    EXPECT_NE(port.err.find("--port: valeur non admise (un port de 0 à 65535)"), std::string::npos)
        << port.err;
}

// Several tracks at once: every track listed in the order given, whatever happened to the others;
// two inputs whose masters would bear the same name cannot overwrite each other.
TEST_F(MasterCli, SeveralTracksEachLevelledOneFailureStopsNoOther) {
    fs::create_directories(dir / "many");
    // song.wav and song.flac would both become "song - Master.wav" in the folder. The first one
    // listed gets the name and the later one is refused.
    const CliRun r = cli("master song.wav hi.wav missing.wav song.flac -o many --target -16 --json");
    // One failed track is enough for exit 1, even though the other masters are written.
    EXPECT_EQ(r.rc, 1) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 4u);
    const char* files[] = {"song.wav", "hi.wav", "missing.wav", "song.flac"};
    const bool ok[] = {true, true, false, false};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(j[i]["file"], files[i]);
        EXPECT_EQ(j[i]["ok"], ok[i]);
        if (!ok[i]) {
            EXPECT_FALSE(j[i]["error"].get<std::string>().empty());
            // A failed entry has an error in place of export figures, so the checks below don't
            // apply to it.
            continue;
        }
        EXPECT_NEAR(j[i]["export"]["lufs"].get<double>(), -16, 0.1);
        EXPECT_LE(j[i]["export"]["truePeak"].get<double>(), -1);
        // The reported path is relative to the folder the tool ran in, so it is joined to that
        // folder before looking.
        EXPECT_TRUE(fs::exists(dir / j[i]["export"]["path"].get<std::string>()));
    }
    EXPECT_NE(j[3]["error"].get<std::string>().find("même sortie"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "many" / "song - Master.wav"));
    EXPECT_TRUE(fs::exists(dir / "many" / "hi - Master.wav"));
    // Two files exactly: the two failed tracks left nothing behind, finished or not.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "many"), fs::directory_iterator{}), 2);

    // The table lists every track too.
    const CliRun text = cli("master song.wav missing.wav -o many --force");
    EXPECT_EQ(text.rc, 1);
    EXPECT_NE(text.out.find("song.wav"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("missing.wav"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("échec"), std::string::npos) << text.out;
    fs::remove_all(dir / "many");
}

// An album keeps the record's balance: one maximizer gain for every track, the loudest on the
// target, every master under the ceiling, a quieter track delivered quieter.
TEST_F(MasterCli, AnAlbumSharesOneGainAndPutsItsLoudestOnTheTarget) {
    // A copy of the song 6 dB lower gives an album of two tracks that differ in level alone.
    ffmpeg("-i " + quote((dir / "song.wav").string()) + " -af volume=-6dB", "quiet.wav");
    fs::create_directories(dir / "album");
    const CliRun r = cli("master song.wav quiet.wav -o album --album --target -14 --json");
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 2u);
    const double gain = j[0]["settings"]["lim"]["gain"].get<double>();
    // The gains are compared exactly, since one value is meant to serve both tracks and not two
    // that come out close.
    EXPECT_EQ(j[1]["settings"]["lim"]["gain"].get<double>(), gain);
    EXPECT_EQ(j[0]["album"]["gain"].get<double>(), gain);
    const double loud = j[0]["export"]["lufs"].get<double>(), quiet = j[1]["export"]["lufs"].get<double>();
    EXPECT_NEAR(loud, -14, 0.1);
    // Limiting can narrow the 6 dB between the sources, so the test asks for a gap of more than 1
    // and not for the full difference.
    EXPECT_LT(quiet, loud - 1);
    for (const auto& t : j) EXPECT_LE(t["export"]["truePeak"].get<double>(), -1);
    fs::remove_all(dir / "album");
    fs::remove(dir / "quiet.wav");
}

TEST_F(MasterCli, SeveralTracksUsageErrorsComeBeforeAnyWork) {
    fs::create_directories(dir / "usage");
    // With several inputs, these are refused: --album together with --no-autolevel, an -o that
    // names a file where a folder is needed, and --assistant. The second string is the option that
    // the message has to mention.
    const std::pair<const char*, const char*> cases[] = {
        {"master song.wav hi.wav --album --no-autolevel -o usage", "--album"},
        {"master song.wav hi.wav -o song.wav", "-o"},
        {"master song.wav hi.wav --assistant -o usage", "--assistant"},
    };
    for (const auto& [args, named] : cases) {
        SCOPED_TRACE(args);
        const CliRun r = cli(args);
        EXPECT_EQ(r.rc, 2) << r.err;
        EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    }
    // An empty folder shows that the check comes before the first track is mastered, not between
    // two tracks.
    EXPECT_TRUE(fs::is_empty(dir / "usage"));
    fs::remove_all(dir / "usage");
}

} // namespace
} // namespace selvo
