// selvo-cli facing awkward files and stops: FIFOs, missing and unreadable files, files cut short
// while read, outputs that are not regular files, links, interrupted exports, a full stdout.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace selvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What is left of a finished process. finish replaces the -1 in every case.
struct Ran {
    int status = -1; // exit status, or 128 + signal
    std::string err;
};

// Gives each test its own scratch folder and runs the real selvo-cli inside it. start forks the
// process and finish waits for it; run does both, and tests that must act on a live process call
// the two separately. Standard error goes through one .stderr file in the folder, so only one
// process may run at a time.
class HostileFiles : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        char tmpl[] = "/tmp/selvo-hostile-XXXXXX";
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        // Errors are collected in ec instead of thrown, so a failed cleanup does not hide the
        // test's own result.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }

    // A stereo tone of `seconds` at 44.1 kHz made by ffmpeg.
    fs::path tone(const std::string& name, double seconds) {
        const fs::path p = dir / name;
        // The shell gets the path inside single quotes, so a name may hold odd bytes but no single
        // quote.
        const std::string cmd =
            "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
            " -ac 2 -ar 44100 '" + p.string() + "'";
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // a path.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return p;
    }

    // Starts selvo-cli with `args` in the scratch folder; stdout to `out` (default /dev/null).
    pid_t start(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // _exit ends the child without flushing stdio buffers copied from the test process or
            // running its exit handlers. 126 and 127 stay apart from the 0, 1 and 2 the tests
            // expect of selvo-cli.
            if (::chdir(dir.c_str()) != 0) _exit(126);
            // Opened after the chdir, so a relative `out` lands in the scratch folder.
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::dup2(in, 0);
            // execv wants pointers to non-const characters but does not change them. They point
            // into `args`, which lives until the process is replaced.
            std::vector<char*> argv{const_cast<char*>(SELVO_CLI)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            ::execv(SELVO_CLI, argv.data());
            // Reached only when execv failed, since on success it does not return.
            _exit(127);
        }
        return pid;
    }

    // Waits at most `limit` (then kills and fails).
    Ran finish(pid_t pid, std::chrono::seconds limit = 60s) {
        Ran r;
        int st = 0;
        const auto until = std::chrono::steady_clock::now() + limit;
        // With WNOHANG, waitpid gives 0 while the child still runs, so the loop polls every 20 ms
        // and can enforce the limit. After a kill, the second waitpid blocks until the child is
        // reaped and fills st.
        while (::waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                ADD_FAILURE() << "selvo-cli did not end within " << limit.count() << " s";
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        // An exit with 1 gives 1, and a death by SIGKILL, signal 9, gives 137, so a crash cannot
        // be taken for an ordinary refusal.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::ifstream in(dir / ".stderr");
        std::ostringstream s;
        s << in.rdbuf();
        r.err = s.str();
        // Removed so that `others` does not list it among what the command left behind.
        fs::remove(dir / ".stderr");
        return r;
    }

    // The 30 s limit turns a command that hangs into a failed test.
    Ran run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
        return finish(start(args, out), 30s);
    }

    // A file that cannot be opened reads as an empty string.
    std::string readAll(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Whether `pid` comes to hold open a file of the scratch folder other than in.wav (within 30 s).
    bool waitForOutputOpen(pid_t pid) {
        // Linux lists a process's open files here as links to their paths. This also shows a
        // temporary file without a name, which no listing of the scratch folder would.
        const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            // The process may end or close a file between the listing and the reading of a link.
            // Such an error leaves an empty range or an empty path, which matches nothing.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(fds, ec)) {
                const std::string target = fs::read_symlink(e.path(), ec).string();
                // The slash keeps out a folder whose name merely begins the same way. The input
                // and the redirected standard error are also open files of this folder, so they
                // are excluded.
                if (target.starts_with(dir.string() + "/") && !target.ends_with("in.wav") &&
                    target.find(".stderr") == std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Entries of the scratch folder other than `keep`.
    std::vector<std::string> others(const std::vector<std::string>& keep) {
        // The order is whatever the file system gives, so a caller expecting several names would
        // have to sort them.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (std::find(keep.begin(), keep.end(), n) == keep.end()) names.push_back(n);
        }
        return names;
    }
};

TEST_F(HostileFiles, OnlyRegularFilesAreReadWithTheReasonSaid) {
    tone("t.wav", 1);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{"measure", "fifo"}, 1, "Pas un fichier ordinaire"},
        {{"measure", "/dev/zero"}, 1, "Pas un fichier ordinaire"},
        {{"master", "t.wav", "--settings", "fifo", "-o", "m.wav"}, 1, "Pas un fichier ordinaire"},
        {{"measure", "missing.wav"}, 1, "Fichier introuvable"},
        {{"measure", "."}, 1, "Dossier, pas un fichier"},
        // A name with an escape sequence is shown escaped, not sent to the terminal.
        {{"measure", "a\x1b[31mb.wav"}, 1, "a\\x1b[31mb.wav"},
    };
    for (const auto& c : cases) {
        // A command that waited on the FIFO or read /dev/zero without end would run into the time
        // limit of `run`.
        const Ran r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Holds for every case, but matters for the name with an escape sequence: the raw byte
        // must not reach the terminal.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        // A file that cannot be read must not be reported as one in an unsupported format.
        EXPECT_EQ(r.err.find("Format non pris en charge"), std::string::npos) << r.err;
    }
    if (::geteuid() != 0) { // root reads anything
        // A copy is locked so that t.wav stays readable. Deleting the copy later needs only the
        // folder's permission.
        fs::copy_file(dir / "t.wav", dir / "locked.wav");
        fs::permissions(dir / "locked.wav", fs::perms::none);
        const Ran r = run({"measure", "locked.wav"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Accès refusé"), std::string::npos) << r.err;
    }
}

TEST_F(HostileFiles, AFileCutShortWhileReadIsAnErrorOrAShorterTrackNeverACrash) {
    const fs::path p = tone("long.wav", 120);
    for (int round = 0; round < 3; ++round) {
        // The last round left this file at 1000 bytes, so it is restored to full length.
        fs::copy_file(p, dir / "cut.wav", fs::copy_options::overwrite_existing);
        const pid_t pid = start({"measure", "cut.wav"});
        // Waits 5, 25 and 45 ms, so that the cut can fall at different moments of the reading.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 20 * round));
        ASSERT_EQ(::truncate((dir / "cut.wav").c_str(), 1000), 0);
        const Ran r = finish(pid);
        // Both endings are allowed, since the cut may come before, during or after the read. A
        // death by signal would give more than 128.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err;
    }
}

TEST_F(HostileFiles, StandardOutputThatCannotBeWrittenIsAFailure) {
    tone("t.wav", 1);
    // Shows first that the same command succeeds when its output can be written.
    EXPECT_EQ(run({"measure", "t.wav"}).status, 0);
    // /dev/full accepts the open and fails writes with ENOSPC. With buffered output that may
    // surface only at the final flush, so the flush has to be checked too.
    const Ran full = run({"measure", "t.wav"}, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("sortie standard"), std::string::npos) << full.err;
}

TEST_F(HostileFiles, InterruptedExportsLeaveNothingBehind) {
    // Five minutes of sound keep the export busy long enough for the signal to land in it.
    tone("in.wav", 300);
    // SIGKILL cannot be caught, so no handler can tidy up after it: the folder stays clean only if
    // the unfinished file has no name. The other three can be handled.
    for (int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
        const pid_t pid = start({"master", "in.wav", "-o", "out.wav", "--no-autolevel"});
        // Into the export: once the process holds a file open for writing in the folder.
        EXPECT_TRUE(waitForOutputOpen(pid)) << "signal " << sig;
        // Lets the export get past opening its file and into writing.
        std::this_thread::sleep_for(100ms);
        ::kill(pid, sig);
        const Ran r = finish(pid);
        // Would also fail if the export had finished before the signal, so a round that
        // interrupted nothing does not pass.
        EXPECT_NE(r.status, 0) << "signal " << sig;
        // out.wav must be missing too: a partly written master under the final name would count
        // here.
        EXPECT_EQ(others({"in.wav"}), std::vector<std::string>{}) << "signal " << sig;
        std::error_code ec;
        // A file left by a failed round would otherwise be counted against the next signal.
        fs::remove(dir / "out.wav", ec);
    }
}

TEST_F(HostileFiles, OnlyARegularFileIsReplacedAndKeepsItsMode) {
    tone("in.wav", 1);
    // A FIFO at the output is refused before any work, and stays a FIFO.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    // --force allows overwriting, so the refusal can only be about the kind of file.
    Ran r = run({"master", "in.wav", "-o", "pipe.wav", "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pas un fichier ordinaire"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "pipe.wav")));
    EXPECT_EQ(run({"master", "in.wav", "-o", "/dev/null", "--force"}).status, 1);

    // A 600 file comes back 600.
    { std::ofstream(dir / "own.wav") << "old"; }
    fs::permissions(dir / "own.wav", fs::perms::owner_read | fs::perms::owner_write);
    r = run({"master", "in.wav", "-o", "own.wav", "--force", "--no-autolevel"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(dir / "own.wav").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The old content was three bytes, so a larger file shows that it was really replaced.
    EXPECT_GT(fs::file_size(dir / "own.wav"), 3u);

    // A link is written through: the link stays, the file it names is replaced.
    { std::ofstream(dir / "real.wav") << "old"; }
    // A relative target is resolved from the link's folder, not from the working directory.
    fs::create_symlink("real.wav", dir / "link.wav");
    r = run({"master", "in.wav", "-o", "link.wav", "--force", "--no-autolevel"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.wav")));
    EXPECT_GT(fs::file_size(dir / "real.wav"), 3u);

    // Names up to the file system's limit work (the temporary file has no name of its own).
    const std::string longName = std::string(251, 'n') + ".wav";
    // 251 letters and .wav make 255 bytes, the usual limit for one name on Linux. A temporary name
    // built by adding to this one would be too long.
    r = run({"master", "in.wav", "-o", longName, "--no-autolevel"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir / longName));
    // Checked once after all the runs above, so a temporary file left by any of them is caught.
    EXPECT_EQ(others({"in.wav", "pipe.wav", "own.wav", "real.wav", "link.wav", longName}),
              std::vector<std::string>{});
}

TEST_F(HostileFiles, AnUnwritableFolderIsRefusedBeforeTheWork) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    tone("in.wav", 1);
    fs::create_directory(dir / "ro");
    // Read and search but no write: the folder can be entered, but nothing can be created in it.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    const Ran r = run({"master", "in.wav", "-o", "ro/out.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("dossier de sortie"), std::string::npos) << r.err;
}

TEST_F(HostileFiles, SettingsOutsideTheControlsRangesAreAUsageErrorNamingTheField) {
    tone("in.wav", 1);
    struct Case {
        std::string json;
        int status;
        std::string says;
    };
    // Status 2 is a usage error, unlike the 1 of a failed read or write. Bands are counted from
    // zero, so the third one is bands[2]. The last case has hpf at 10, the lower end of its range,
    // which shows that the bound itself is accepted.
    const Case cases[] = {
        {R"({"eq": {"hpf": 22050}})", 2, "« eq.hpf » vaut 22050, hors de la plage 10 … 300"},
        {R"({"input": -1000})", 2, "« input » vaut \u22121000"},
        {R"({"lim": {"ceiling": -500}})", 2, "« lim.ceiling »"},
        {R"({"eq": {"bands": [{}, {}, {"g": 1000}]}})", 2, "« eq.bands[2].g »"},
        {R"({"lim": {"gain": 24, "ceiling": -6}, "eq": {"hpf": 10}})", 0, ""},
    };
    for (const auto& c : cases) {
        { std::ofstream(dir / "s.json") << c.json; }
        const Ran r =
            run({"master", "in.wav", "--settings", "s.json", "-o", "out.wav", "--no-autolevel", "--force"});
        EXPECT_EQ(r.status, c.status) << c.json << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// A 16-bit stereo WAV of `frames` frames of a quiet tone whose header names `rate`.
void writeWav(const fs::path& p, std::uint32_t rate, std::size_t frames) {
    std::string data;
    for (std::size_t i = 0; i < frames; ++i) {
        // A square wave: frames 0 to 7 hold -8000, frames 8 to 15 hold 8000, and so on, about a
        // quarter of full scale.
        const auto v = static_cast<std::int16_t>(8000 * ((i / 8) % 2 ? 1 : -1));
        // Both channels get the same sample. The bytes are copied in the machine's order, which
        // matches WAV on a little-endian machine.
        for (int c = 0; c < 2; ++c) data.append(reinterpret_cast<const char*>(&v), 2);
    }
    // Gives the lowest n bytes of v, lowest first, as RIFF wants: le(16, 4) is 10 00 00 00 in
    // hexadecimal. n may be at most 4, the width of v.
    auto le = [](std::uint32_t v, int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
        return b;
    };
    // Each frame takes 4 bytes, so 200000 frames make 800000. The RIFF size adds 36: 4 for WAVE,
    // 24 for the format chunk and 8 for the head of the data chunk.
    const auto size = static_cast<std::uint32_t>(data.size());
    std::ofstream(p, std::ios::binary)
        << "RIFF" << le(36 + size, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(2, 2) << le(rate, 4)
        << le(rate * 4, 4) << le(4, 2) << le(16, 2) << "data" << le(size, 4) << data;
}

// Every command takes streams of 8 to 768 kHz and refuses the others at once, with one message;
// measure measures at the header's rate and says it.
TEST_F(HostileFiles, RatesOutsideTheCommandsRangeAreRefusedAtOnce) {
    struct Case {
        std::uint32_t rate;
        bool taken;
    };
    // 7999 and 8000, then 768000 and 768001, pin both ends of the range as inclusive.
    const Case cases[] = {{1, false},     {10, false},    {4000, false},   {7999, false},   {8000, true},
                          {500000, true}, {768000, true}, {768001, false}, {1000000, false}};
    const fs::path out = dir / ".stdout";
    for (const auto& c : cases) {
        const std::string name = "r" + std::to_string(c.rate) + ".wav";
        SCOPED_TRACE(name);
        writeWav(dir / name, c.rate, 200000);
        // Compared with the whole of standard error, so an extra line fails the test as well.
        const std::string refusal =
            "selvo-cli: " + name +
            ": Fréquence d’échantillonnage non prise en charge : " + std::to_string(c.rate) +
            " Hz (de 8000 à 768000 Hz)\n";
        // Started before the first command, so the 10 s at the end cover all three refusals
        // together.
        const auto began = std::chrono::steady_clock::now();
        Ran r = run({"measure", "--json", name}, out.string());
        if (c.taken) {
            EXPECT_EQ(r.status, 0) << r.err;
            // With exceptions off, bad JSON gives a discarded value, which the next line turns
            // into a plain test failure.
            const auto j = nlohmann::json::parse(readAll(out), nullptr, false);
            ASSERT_FALSE(j.is_discarded());
            EXPECT_EQ(j["sampleRate"], c.rate);
            // The frame count of the file itself, so the report has not been converted to another
            // rate.
            EXPECT_EQ(j["frames"], 200000);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refusal);
        for (const auto& args : {std::vector<std::string>{"analyze", name},
                                 std::vector<std::string>{"master", name, "-o", "m.wav"}}) {
            r = run(args);
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_EQ(r.err, refusal) << args[0];
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        // The refusal must come before master creates its output.
        EXPECT_FALSE(fs::exists(dir / "m.wav"));
    }
}

// Names are bytes: one that is not UTF-8 goes into the JSON report with U+FFFD in place of each
// bad byte, in every command and whether it is the input or the output.
TEST_F(HostileFiles, NamesThatAreNotUtf8GoIntoJsonReplaced) {
    // EF BF BD is U+FFFD in UTF-8. It appears twice because each of the two bad bytes is replaced
    // separately.
    const std::string bad = "bad\xff\xfe.wav", shown = "bad\xef\xbf\xbd\xef\xbf\xbd.wav";
    tone(bad, 1);
    tone("in.wav", 1);
    struct Case {
        std::vector<std::string> args;
        // Steps from the top of the report down to the name. A step such as "0" is an index,
        // needed because measuring two files reports an array.
        std::vector<std::string> key; // where the name is in the report
        std::string name;
    };
    const Case cases[] = {
        {{"measure", "--json", bad}, {"file"}, shown},
        {{"measure", "--json", bad, "in.wav"}, {"0", "file"}, shown},
        {{"analyze", "--json", bad}, {"file"}, shown},
        {{"master", "--json", "--no-autolevel", bad, "-o", "m.wav", "--force"}, {"source", "file"}, shown},
        {{"master", "--json", "--no-autolevel", "in.wav", "-o", "out\xff.wav"},
         {"export", "path"},
         "out\xef\xbf\xbd.wav"},
    };
    const fs::path out = dir / ".stdout";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const Ran r = run(c.args, out.string());
        EXPECT_EQ(r.status, 0) << r.err;
        const auto j = nlohmann::json::parse(readAll(out), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << readAll(out);
        const nlohmann::json* at = &j;
        // Turns the step into a number where the current value is an array and uses it as a key
        // otherwise.
        for (const auto& k : c.key) at = at->is_array() ? &(*at)[std::stoul(k)] : &(*at)[k];
        EXPECT_EQ(at->get<std::string>(), c.name);
    }
    // Only the report is altered; on disk the name keeps its raw byte.
    EXPECT_TRUE(fs::exists(dir / "out\xff.wav"));
}

// A report that cannot be printed once the master is on disk says that the file is there.
TEST_F(HostileFiles, AReportLostAfterTheMasterIsWrittenSaysTheMasterIsThere) {
    tone("in.wav", 1);
    // The master goes to m.wav and only the report goes to /dev/full, so the export succeeds
    // before printing fails.
    const Ran r = run({"master", "--json", "--no-autolevel", "in.wav", "-o", "m.wav"}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sortie standard"), std::string::npos) << r.err;
    // The exit status alone would suggest that no master was made, so the message has to say that
    // the file is complete.
    EXPECT_NE(r.err.find("m.wav: le master est écrit en entier"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "m.wav"));
}

} // namespace
} // namespace selvo
