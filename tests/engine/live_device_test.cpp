// The engine on SDL's own test drivers: "dummy" (a clocked silent device) and "disk" (writes
// what is played to a file), so these run on machines without sound hardware.
#include "engine/live_engine.hpp"
#include "engine/live_signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace selvo {
namespace {

using namespace std::chrono_literals;

struct DriverEnv {
    explicit DriverEnv(const char* driver) { setenv("SDL_AUDIODRIVER", driver, 1); }
    ~DriverEnv() { unsetenv("SDL_AUDIODRIVER"); }
};

template <class F> bool waitFor(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(LiveDevice, WithoutAUsableDriverStartingFailsWithTheReason) {
    DriverEnv env("no-such-driver");
    auto e = LiveEngine::create(DEFAULT(), LiveEngine::Output::Device);
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.error, "Audio indisponible");
    EXPECT_FALSE(e.detail.empty());
}

TEST(LiveDevice, DummyDeviceClocksPlaybackWhileSettingsChange) {
    DriverEnv env("dummy");
    auto created = LiveEngine::create(DEFAULT(), LiveEngine::Output::Device);
    ASSERT_TRUE(fixtures::isOk(created));
    auto e = std::move(*created.value);
    ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::toneTrack(44100, 30)))));
    EXPECT_EQ(e->sampleRate(), 44100.0);
    e->setLoop(true);
    const std::uint64_t framesBefore = e->deviceStats().frames;
    e->play();
    // Settings change every 50 ms while it plays (longer soak: SELVO_LIVE_SOAK_SECONDS).
    const char* soak = std::getenv("SELVO_LIVE_SOAK_SECONDS");
    const double seconds = soak ? std::atof(soak) : 1.5;
    const auto t0 = std::chrono::steady_clock::now();
    MasteringSettings s = DEFAULT();
    LiveFrame f;
    for (int i = 0; std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds); ++i) {
        s.input = (i % 7) - 3;
        s.sat.on = i % 5 < 2;
        s.sat.drive = 10 + i % 50;
        s.eq.bands[2].g = (i % 13) - 6;
        s.lim.gain = i % 9;
        e->setSettings(s);
        e->frame(f);
        std::this_thread::sleep_for(50ms);
    }
    const double played = e->pos();
    const AudioDevice::Stats st = e->deviceStats();
    EXPECT_TRUE(e->playing());
    // The device's own clock drives the position: what it has taken since play, wrapped by the
    // loop, within what it buffers ahead.
    const double delivered = static_cast<double>(st.frames - framesBefore) / 44100;
    EXPECT_GT(delivered, 0.2 * seconds);
    EXPECT_NEAR(played, std::fmod(delivered, 30.0),
                2.0 * static_cast<double>(st.frames) / static_cast<double>(st.callbacks) / 44100 + 0.01);
    EXPECT_GT(st.callbacks, 10u);
    EXPECT_EQ(st.underruns, 0u) << "worst load " << st.worstLoad;
    EXPECT_TRUE(e->deviceError().empty());
    RecordProperty("worst_callback_load", std::to_string(st.worstLoad));
}

TEST(LiveDevice, DiskCaptureEqualsTheChainRunOffline) {
    const auto dir = std::filesystem::temp_directory_path() / ("selvo-live-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "out.raw";
    DriverEnv env("disk");
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1); // faster than real time
    const int fs = 48000;
    const auto track = fixtures::toneTrack(fs, 1.0);
    {
        auto created = LiveEngine::create(DEFAULT(), LiveEngine::Output::Device);
        ASSERT_TRUE(fixtures::isOk(created));
        auto e = std::move(*created.value);
        // Let the first push's glides settle before playing.
        ASSERT_TRUE(waitFor([&] { return e->deviceStats().frames > static_cast<std::uint64_t>(fs); }, 20s));
        ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(track))));
        e->play();
        ASSERT_TRUE(waitFor([&] { return !e->playing(); }, 30s));
        const auto frames = e->deviceStats().frames;
        ASSERT_TRUE(waitFor([&] { return e->deviceStats().frames > frames + 4096; }, 10s));
    }
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");

    std::ifstream in(file, std::ios::binary);
    std::vector<float> raw((std::filesystem::file_size(file)) / sizeof(float));
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * sizeof(float)));
    std::filesystem::remove_all(dir);

    // Offline: the chain alone, latency dropped.
    auto chain = makeChain(fs, ChainMode::Offline, DEFAULT());
    const int lat = chainLatency(*chain);
    std::vector<float> refL, refR;
    float iL[kQuantum], iR[kQuantum], oL[kQuantum], oR[kQuantum];
    for (std::size_t at = 0; at < track->buffer.frames() + static_cast<std::size_t>(lat); at += kQuantum) {
        mixToStereo(track->buffer, at, kQuantum, iL, iR);
        process(*chain, iL, iR, oL, oR, kQuantum);
        refL.insert(refL.end(), oL, oL + kQuantum);
        refR.insert(refR.end(), oR, oR + kQuantum);
    }
    // The first audible frame of each: the maximizer's band limit rings a little ahead of the
    // track's first sample, inside the latency.
    std::size_t refFirst = 0;
    while (refFirst < refL.size() && std::abs(refL[refFirst]) < 1e-6f) ++refFirst;
    ASSERT_LE(refFirst, static_cast<std::size_t>(lat));
    refL.erase(refL.begin(), refL.begin() + lat);
    refR.erase(refR.begin(), refR.begin() + lat);
    refL.resize(track->buffer.frames());
    refR.resize(track->buffer.frames());

    std::size_t first = 0;
    while (2 * first < raw.size() && std::abs(raw[2 * first]) < 1e-6f) ++first;
    first += static_cast<std::size_t>(lat) - refFirst; // the track's first sample
    ASSERT_GE(raw.size() / 2, first + refL.size());
    double worst = 0;
    for (std::size_t i = 0; i < refL.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::abs(raw[2 * (first + i)] - refL[i])));
        worst = std::max(worst, static_cast<double>(std::abs(raw[2 * (first + i) + 1] - refR[i])));
    }
    EXPECT_LT(worst, 1e-5);
    // The play command starts on a quantum boundary; the master is late by the latency.
    EXPECT_EQ((first - static_cast<std::size_t>(lat)) % kQuantum, 0u);
}

// The disk driver treats a failed write as the device going away, as an unplugged card or a
// stopped sound server does: a file size limit set while it plays makes its next write fail.
struct FileSizeLimit {
    rlimit saved{};
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit r = saved;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
};

TEST(LiveDevice, OutputLostWhilePlayingStopsWithAnErrorAndPlaysAgainOnceBack) {
    const auto dir = std::filesystem::temp_directory_path() / ("selvo-lost-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    DriverEnv env("disk");
    setenv("SDL_DISKAUDIOFILE", (dir / "out.raw").c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "5", 1);
    auto created = LiveEngine::create(DEFAULT(), LiveEngine::Output::Device);
    ASSERT_TRUE(fixtures::isOk(created));
    auto e = std::move(*created.value);
    ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::toneTrack(44100, 30)))));
    e->play();
    ASSERT_TRUE(waitFor([&] { return e->pos() > 0.5; }, 20s));
    {
        FileSizeLimit limit(0);
        // Stopped cleanly: the control side notices on its next call, keeps the position, says why.
        ASSERT_TRUE(waitFor([&] { return !e->playing(); }, 10s));
        EXPECT_EQ(e->deviceError(), "the audio output device was lost");
        const double at = e->pos();
        EXPECT_GT(at, 0.5);
        // Every call still answers at once with the output gone.
        MasteringSettings s = DEFAULT();
        s.lim.gain = 3;
        e->setSettings(s);
        e->seek(at);
        e->setBypass(true);
        e->setBypass(false);
        e->resetMeter();
        LiveFrame f;
        e->frame(f);
        EXPECT_FALSE(f.playing);
        EXPECT_DOUBLE_EQ(f.pos, at);
        // Playing again while the output still fails: it opens, fails again, stays stopped.
        e->play();
        ASSERT_TRUE(waitFor([&] { return !e->playing(); }, 10s));
        EXPECT_FALSE(e->deviceError().empty());
        EXPECT_NEAR(e->pos(), at, 0.1); // at most the buffer it took before failing
    }
    // The output is back: play resumes where playback stopped.
    const double at = e->pos();
    e->play();
    EXPECT_TRUE(e->deviceError().empty());
    EXPECT_TRUE(e->playing());
    ASSERT_TRUE(waitFor([&] { return e->pos() > at + 0.3; }, 20s));
    EXPECT_TRUE(e->playing());
    EXPECT_TRUE(e->deviceError().empty());
    // Lost again, then a new track reopens the output as well.
    {
        FileSizeLimit limit(0);
        ASSERT_TRUE(waitFor([&] { return !e->playing(); }, 10s));
        EXPECT_FALSE(e->deviceError().empty());
    }
    ASSERT_TRUE(fixtures::isOk(e->loadTrack(fixtures::frames(fixtures::toneTrack(48000, 5)))));
    EXPECT_TRUE(e->deviceError().empty());
    const auto frames = e->deviceStats().frames;
    EXPECT_TRUE(waitFor([&] { return e->deviceStats().frames > frames + 4096; }, 10s));
    e.reset();
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace selvo
