// selvo-cli play FILE [--preset NAME] [--settings FILE.json] [--seconds N] [--bypass] [--match]:
// plays a track through the live engine on the default output with a one-line live meter.
// Keys: Space pauses and resumes, left/right arrows seek 5 s, b toggles A/B, q quits.
#include "cli_util.hpp"
#include "commands.hpp"

#include "base/format.hpp"
#include "dsp/db.hpp"
#include "engine/live_engine.hpp"
#include "engine/settings.hpp"
#include "intake/track.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace selvo::cli {
namespace {

// The handler only sets this flag. The play loop sees it on its next pass and ends as it does for
// q, so the terminal is restored by the normal return.
std::atomic<bool> interrupted{false};
void onSignal(int) {
    interrupted = true;
}

// Keys without echo or line buffering while the command runs, when standard input is a
// terminal; restored on every way out.
class RawTerminal {
  public:
    RawTerminal() {
        // When standard input is a pipe or a file, active_ stays false, the destructor changes
        // nothing and runPlay reads no keys from it.
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        // Signal keys are left enabled, so Ctrl-C still raises SIGINT.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With both values at zero, a read returns at once even when no byte is waiting.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    // Not copyable: a second object would restore the saved state a second time, possibly while
    // the first is still in use.
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    bool active() const { return active_; }

  private:
    termios saved_{};
    bool active_ = false;
};

enum class Key { None, PlayPause, Back, Forward, AB, Quit };

// Reads whatever keys are waiting (never blocks).
std::vector<Key> readKeys() {
    std::vector<Key> keys;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        char buf[32];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        // Zero means end of input or nothing left; stopping here keeps the loop from spinning on a
        // closed input that poll still reports as readable.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == ' ')
                keys.push_back(Key::PlayPause);
            else if (c == 'b' || c == 'B')
                keys.push_back(Key::AB);
            else if (c == 'q' || c == 'Q')
                keys.push_back(Key::Quit);
            else if (c == '\x1b' && i + 2 < n && buf[i + 1] == '[') {
                if (buf[i + 2] == 'C') keys.push_back(Key::Forward);
                if (buf[i + 2] == 'D') keys.push_back(Key::Back);
                // Skips the rest of the sequence whichever letter it holds. Otherwise the down
                // arrow, ESC [ B, would have its B taken for the A/B key.
                i += 2;
            }
        }
    }
    return keys;
}

std::string dbText(double linear) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", gToDb(linear));
    return t;
}

// Formats one meter line without a line end, so the caller can redraw it in place. `limGR` is
// passed apart from the frame because the caller keeps the lowest value over several frames.
std::string meterLine(const LiveFrame& f, double limGR) {
    const double tp = std::max(f.meter.tp[0], f.meter.tp[1]);
    char line[256];
    // The temporary strings behind the c_str() calls live until this whole call ends. A line too
    // long for the buffer is cut, not overrun.
    std::snprintf(line, sizeof line, "%s %s / %s  M %5s  S %5s  I %5s LUFS  TP %6s dBTP  GR %5s dB  %s%s",
                  f.playing ? ">" : "||", fmtTime(f.pos).c_str(), fmtTime(f.duration).c_str(),
                  fmtL(f.meter.M).c_str(), fmtL(f.meter.S).c_str(), fmtL(f.meter.I).c_str(),
                  tp > 0 ? dbText(tp).c_str() : "—", dbText(limGR).c_str(), f.abText.c_str(),
                  f.matchOn ? ("  " + f.matchText).c_str() : "");
    return line;
}

struct PlayOptions {
    std::string file;
    std::string preset;       // empty: the defaults
    std::string settingsFile; // empty: none
    std::optional<double> seconds;
    bool bypass = false;
    bool match = false;
};

int runPlay(const PlayOptions& o) {
    // Written as a negated comparison so that NaN is refused along with zero and negative numbers.
    if (o.seconds && !(*o.seconds > 0)) {
        printError("--seconds", "doit être un nombre positif");
        return kExitUsage;
    }
    MasteringSettings settings;
    if (int rc = settingsForCommand(o.preset, o.settingsFile, settings); rc != kExitOk) return rc;

    // The engine comes before the decode, because its sample rate is the one used for a file whose
    // header names none.
    auto created = LiveEngine::create(settings, LiveEngine::Output::Device);
    if (!created.ok()) {
        printError("play", withReason(created));
        return kExitFailed;
    }
    const std::unique_ptr<LiveEngine> engine = std::move(*created.value);
    // The terminal's meter measures what plays: the track's own readings are not needed.
    Outcome<AudioBuffer> audio = decodeForCommand(o.file, o.file, static_cast<int>(engine->sampleRate()));
    // decodeForCommand has already printed the reason.
    if (!audio.ok()) return kExitFailed;
    auto track = std::make_shared<const LoadedTrack>(LoadedTrack{
        std::move(*audio.value), trackName(std::filesystem::path(o.file).filename().string()), {}, {}});
    // The buffer lives inside the track, so the shared owner is handed over together with the
    // pointer to it.
    if (auto loaded = engine->loadTrack({track, &track->buffer}); !loaded.ok()) {
        printError("play", withReason(loaded));
        return kExitFailed;
    }
    // Both listening modes are set before play(), so playback starts in the mode asked for.
    engine->setBypass(o.bypass);
    engine->setMatch(o.match);
    engine->play();
    // A track of a few milliseconds may have ended before the first look below: it counts as
    // played once it started.
    const bool started = engine->playing();

    RawTerminal term;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The line is redrawn only on a terminal; redirected output gets just the final one.
    const bool live = isatty(STDOUT_FILENO) != 0;

    using clock = std::chrono::steady_clock;
    LiveFrame f;
    // `played` counts seconds of actual playback. `limGR` is a linear gain where 1 means no
    // reduction, so it is the neutral start for a running minimum.
    double played = 0, limGR = 1;
    auto last = clock::now(), lastLine = clock::time_point{};
    bool quit = false, userPaused = false;
    while (!quit && !interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (Key k : term.active() ? readKeys() : std::vector<Key>{}) {
            switch (k) {
            case Key::PlayPause:
                // Reads the state before toggling it: true when this key press is about to pause,
                // false when it resumes.
                userPaused = engine->playing();
                userPaused ? engine->pause() : engine->play();
                break;
            case Key::Back:
                engine->seek(engine->pos() - 5);
                break;
            case Key::Forward:
                engine->seek(engine->pos() + 5);
                break;
            case Key::AB:
                engine->setBypass(!engine->bypass());
                break;
            case Key::Quit:
                quit = true;
                break;
            case Key::None:
                break;
            }
        }
        const auto now = clock::now();
        engine->frame(f);
        // Frames are taken about every 20 ms but drawn every 100 ms; keeping the minimum lets a
        // short dip between two redraws still show.
        limGR = std::min(limGR, f.limGR);
        // Only playing time counts towards --seconds: 3 s played, 10 s paused and 2 s played make
        // 5 s. A seek does not change the count.
        if (f.playing) played += std::chrono::duration<double>(now - last).count();
        // Updated during a pause too, or the first pass after resuming would add the whole pause
        // to `played`.
        last = now;

        if (const std::string e = engine->deviceError(); !e.empty()) {
            // The meter line has no line end, so the error would otherwise be printed on top of
            // it.
            if (live) std::printf("\n");
            printError("play", audioUnavailable(e));
            return kExitFailed;
        }
        if (live && now - lastLine >= std::chrono::milliseconds(100)) {
            // Returns to the first column and erases the old line, so a shorter text leaves no
            // remains. The flush is needed because no line end is written.
            std::printf("\r\x1b[K%s", meterLine(f, limGR).c_str());
            std::fflush(stdout);
            // Starts a new minimum for the next redraw.
            limGR = 1;
            lastLine = now;
        }
        if (o.seconds && played >= *o.seconds) break;
        // The track ran out (a pause by the user keeps playing() false on purpose).
        if (!f.playing && !userPaused && (started || played > 0)) break;
    }
    // A fresh frame, so the closing line shows the state at the end and not that of the last pass.
    engine->frame(f);
    if (live) std::printf("\r\x1b[K");
    std::printf("%s\n", meterLine(f, limGR).c_str());
    const AudioDevice::Stats st = engine->deviceStats();
    // Statistics go to standard error, which leaves only the meter on standard output.
    std::fprintf(stderr, "selvo-cli: play: %llu callbacks, %llu underruns, worst callback load %.1f %%\n",
                 static_cast<unsigned long long>(st.callbacks), static_cast<unsigned long long>(st.underruns),
                 st.worstLoad * 100);
    return kExitOk;
}

CommandRegistration reg{{
    "play",
    "Joue une piste à travers la chaîne de mastering en direct sur la sortie son par défaut",
    [](CLI::App& sub) -> std::function<int()> {
        // Shared with the callback, which runs after this function has returned and parsing has
        // filled the fields.
        auto o = std::make_shared<PlayOptions>();
        addAudioFileOption(sub, o->file);
        sub.add_option("--preset", o->preset, "Part de ce preset");
        sub.add_option("--settings", o->settingsFile, "Réglages JSON fusionnés par-dessus le preset");
        // Left empty when the option is absent, and playback then has no time limit.
        sub.add_option("--seconds", o->seconds, "S’arrête après ce nombre de secondes de lecture");
        sub.add_flag("--bypass", o->bypass, "Commence sur la source intacte (A/B)");
        sub.add_flag("--match", o->match, "Écoute à volume égal");
        sub.footer("Touches : Espace pause/reprise, Gauche/Droite ±5 s, b A/B, q quitter.");
        return [o] { return runPlay(*o); };
    },
}};

} // namespace
} // namespace selvo::cli
