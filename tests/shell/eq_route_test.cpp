// The EQ editor's curve route: what it draws is what the chain does to a sine, at the live rate.
#include "engine/chain.hpp"
#include "export/wav.hpp"
#include "fakes.hpp"
#include "shell/desk.hpp"
#include "shell/protocol.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

namespace selvo {
namespace {

using Json = nlohmann::ordered_json;

// A desk with manual output behind the request handler, its state file in a temporary folder.
// `dir` comes before `desk`, so the folder is still there while the desk is destroyed, and `ctx`
// only points at `state` and `desk`, which live as long as the fixture.
struct EqRoute : ::testing::Test {
    test::TempDir dir;
    ShellState state;
    Desk desk{DeskOptions{dir.path / "state.json", LiveEngine::Output::Manual}};
    ShellContext ctx;
    test::Replies replies;

    EqRoute() {
        ctx.state = &state;
        ctx.document = "<!DOCTYPE html>";
        ctx.desk = &desk;
        // Jobs run on the calling thread, so a reply has been collected by the time `send`
        // returns.
        ctx.spawn = [](std::function<void()> job) { job(); };
        desk.settle();
    }

    Reply send(std::string method, std::string target, std::string body = {}) {
        Reply r = replies.send(ctx, std::move(method), std::move(target), std::move(body));
        // `Replies::send` clears the list first, so this counts the answers to this one request: a
        // route that answers twice or not at all fails here.
        EXPECT_EQ(replies.got.size(), 1u);
        return r;
    }

    // Loads a short silent track at `rate` and waits until the frame shows that rate.
    void loadTrackAt(int rate) {
        // A tenth of a second, for example 4410 samples at 44100 Hz, used for both channels.
        const std::vector<float> silence(static_cast<std::size_t>(rate / 10), 0.0f);
        const auto wav = encodeWav(silence.data(), silence.data(), silence.size(), rate, 16);
        ASSERT_TRUE(wav.value);
        const std::string bytes(wav.value->begin(), wav.value->end());
        ASSERT_EQ(send("POST", "/api/upload?name=s.wav", bytes).status, 200);
        // The new rate may reach the frame some time after the upload is answered, so this polls
        // up to 400 times at 5 ms, about two seconds, before the assertion below decides.
        for (int i = 0; i < 400 && frameSlot(send("GET", "/api/frame").bytes(), kSlotRate) != rate; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(frameSlot(send("GET", "/api/frame").bytes(), kSlotRate), rate);
    }
};

// The gain in dB the whole chain (every module but the EQ off) gives a sine of frequency f,
// measured on its steady state.
double chainGainDb(const MasteringSettings& s, double fs, double f) {
    auto chain = makeChain(fs, ChainMode::Offline, s);
    const double settle = 0.6 * fs; // the low cut's and the bells' ring-down, and the latency
    // At least 40 periods and at least 0.4 s: 20 Hz gets 40 periods (2 s), 1000 Hz gets 400 (0.4
    // s). The two limits meet at 100 Hz.
    const auto periods = std::max(40.0, std::ceil(0.4 * f));
    // At 48000 Hz, 1000 Hz gives 400 * 48 = 19200 samples. Whole periods matter because the sums
    // below rely on the sine and cosine products averaging out over the window.
    const auto n = static_cast<std::size_t>(std::llround(periods * fs / f)); // whole periods, about
    const auto total = static_cast<std::size_t>(settle) + n;
    std::vector<float> l(total), r(total);
    const double w = 2 * std::numbers::pi * f / fs;
    for (std::size_t i = 0; i < total; ++i) l[i] = r[i] = static_cast<float>(0.1 * std::sin(w * double(i)));
    // The chain is fed in place, at most `kQuantum` samples at a time, and the last block may be
    // shorter.
    for (std::size_t i = 0; i < total; i += kQuantum) {
        const int m = static_cast<int>(std::min<std::size_t>(kQuantum, total - i));
        process(*chain, l.data() + i, r.data() + i, l.data() + i, r.data() + i, m);
    }
    // Amplitude of the component at f (in-phase and quadrature parts over the window).
    double re = 0, im = 0;
    // Only the last `n` samples are measured; everything before them is the settling time.
    const std::size_t from = total - n;
    // The chain shifts the phase, so one product alone would read low. Combining both by `hypot`
    // gives the amplitude whatever the shift.
    for (std::size_t i = from; i < total; ++i) {
        re += l[i] * std::cos(w * double(i));
        im += l[i] * std::sin(w * double(i));
    }
    // A sine of amplitude a, multiplied by itself in phase, sums to a * n / 2, hence the factor 2
    // / n. An output of 0.2 against the 0.1 put in reads as about 6.02 dB.
    const double amp = 2 * std::hypot(re, im) / double(n);
    return 20 * std::log10(amp / 0.1);
}

struct Case {
    const char* what;
    const char* eq; // the "eq" part of an edit
    double fromHz;  // the lowest frequency compared (a low cut left out of the curve still acts)
};

constexpr Case kCases[] = {
    {"defaults, 20 Hz low cut", R"({"on":true,"hpf":20})", 20},
    {"bells boosted and cut, narrow and wide",
     R"({"hpf":20,"bands":[{},{"f":250,"g":4.5,"q":0.4},{"f":1000,"g":6,"q":1},{"f":3500,"g":-7.5,"q":6}]})",
     20},
    {"shelves at both ends",
     R"({"hpf":20,"bands":[{"f":120,"g":5},{"g":0},{"g":0},{"g":0},{"f":9000,"g":-6}]})", 20},
    {"edges: 20 Hz and 20 kHz at +-15 dB",
     R"({"hpf":20,"bands":[{"f":20,"g":-15},{"f":20000,"g":15,"q":10},{"f":20,"g":15,"q":0.2},{"g":0},{"f":20000,"g":15}]})",
     20},
    {"300 Hz low cut", R"({"hpf":300,"bands":[{"g":0},{"g":0},{"g":0},{"g":0},{"g":0}]})", 20},
    {"low cut shown OFF", R"({"hpf":10,"bands":[{"g":3},{"g":0},{"g":0},{"g":0},{"g":-3}]})", 150},
    {"EQ off: flat, gains kept",
     R"({"on":false,"hpf":300,"bands":[{"g":9},{"g":9},{"g":9},{"g":9},{"g":9}]})", 150},
};

TEST_F(EqRoute, DrawsWhatTheChainDoesAtTheLiveRate) {
    // Frequencies compared: the ends, the low cut's and the bands' regions.
    const int probes[] = {0, 20, 52, 80, 120, 160, 200, 240, 280, 320, 350, 359};
    // 48000 must come first: it is the rate the desk has before any track is loaded, and the 44100
    // pass then changes it by loading one.
    for (const int rate : {48000, 44100}) {
        if (rate != 48000) loadTrackAt(rate);
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(rate));
            // Some cases leave bands or fields out, so without a reset they would inherit values
            // from the case before.
            send("POST", "/api/reset");
            // With the other modules off and both gains at 0, what `chainGainDb` measures is the
            // EQ alone.
            const Json modules = Json::parse(R"({"input":0,"comp":{"on":false},"sat":{"on":false},
                "width":{"on":false},"lim":{"on":false,"gain":0}})");
            ASSERT_EQ(send("POST", "/api/settings", modules.dump()).status, 200);
            const Reply edit = send("POST", "/api/settings", std::string(R"({"eq":)") + c.eq + "}");
            ASSERT_EQ(edit.status, 200);
            const Json settings = Json::parse(edit.body);

            const Reply reply = send("GET", "/api/eq");
            ASSERT_EQ(reply.status, 200);
            EXPECT_EQ(reply.contentType, "application/json");
            const Json eq = Json::parse(reply.body);
            // The curve must carry the revision returned by the edit just made, which shows it
            // isn't one kept from the previous case.
            EXPECT_EQ(eq["rev"], settings["rev"]);
            EXPECT_EQ(eq["sampleRate"], rate);
            ASSERT_EQ(eq["total"].size(), std::size_t(kEqPoints));
            ASSERT_EQ(eq["bands"].size(), 5u);

            const MasteringSettings s = desk.settings();
            for (const int i : probes) {
                const double f = eqFrequency(i);
                double sum = 0;
                for (const auto& b : eq["bands"]) sum += b[i].get<double>();
                const double total = eq["total"][i].get<double>();
                // In these cases the low cut isn't drawn, so the total is just the bands added up
                // in dB. Values are rounded to hundredths, so five bands and the total can each be
                // off by 0.005, which makes the 0.03 allowed.
                if (!s.eq.on || s.eq.hpf <= 10.5) {
                    EXPECT_NEAR(total, sum, 0.03) << f << " Hz";
                }
                // Exactly zero, not merely close, although the case sets every band to 9 dB.
                if (!s.eq.on) {
                    EXPECT_EQ(total, 0) << f << " Hz";
                }
                // Below `fromHz` the chain's low cut still acts while the curve leaves it out, so
                // only the checks above apply there.
                if (f < c.fromHz) continue;
                EXPECT_NEAR(total, chainGainDb(s, rate, f), 0.05) << f << " Hz";
            }
        }
    }
}

TEST_F(EqRoute, ComputedOnlyWhenTheSettingsOrTheRateChange) {
    const std::string first = send("GET", "/api/eq").body;
    // Read after the first request, so the first computation is already included and the later
    // checks count only new ones.
    const auto count = desk.eqComputations();
    EXPECT_EQ(send("GET", "/api/eq").body, first);
    send("GET", "/api/settings");
    send("POST", "/api/transport", R"({"op":"meterReset"})");
    EXPECT_EQ(desk.eqComputations(), count);

    // An edit followed by two reads must add one computation, not two: the second read gets the
    // stored curve.
    send("POST", "/api/settings", R"({"eq":{"bands":[{},{"g":3}]}})");
    const std::string edited = send("GET", "/api/eq").body;
    EXPECT_NE(edited, first);
    EXPECT_EQ(send("GET", "/api/eq").body, edited);
    EXPECT_EQ(desk.eqComputations(), count + 1);

    // The settings stay as they were here, so the second extra computation can only come from the
    // new rate.
    loadTrackAt(44100);
    const Json at44 = Json::parse(send("GET", "/api/eq").body);
    EXPECT_EQ(at44["sampleRate"], 44100);
    EXPECT_EQ(desk.eqComputations(), count + 2);
    EXPECT_LT(send("GET", "/api/eq").body.size(), 16000u); // hundredths of a dB, no exponent noise
}

} // namespace
} // namespace selvo
