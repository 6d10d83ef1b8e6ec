// selvo-cli demo: measures a built-in test signal (20 s of a few tones) and prints the report.
#include "cli_util.hpp"
#include "commands.hpp"
#include "measure_report.hpp"

#include "dsp/db.hpp"

#include <cmath>
#include <iostream>
#include <numbers>

namespace selvo::cli {
namespace {

// An A minor chord over a bass note, each tone panned a little, faded in and out.
AudioBuffer demoSignal() {
    constexpr int kRate = 48000;
    constexpr double kSeconds = 20;
    struct Tone {
        double hz, db, pan; // pan -1 (left) .. +1 (right)
    };
    constexpr Tone kTones[] = {
        {55, -18, 0}, {220, -20, -0.4}, {261.63, -22, 0.3}, {329.63, -23, 0.1}, {880, -30, -0.2}};
    AudioBuffer b;
    b.sampleRate = kRate;
    const auto n = static_cast<std::size_t>(kSeconds * kRate);
    b.channels.assign(2, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double fade = std::min({1.0, t / 0.5, (kSeconds - t) / 0.5});
        double l = 0, r = 0;
        for (const Tone& tone : kTones) {
            const double v = dbToG(tone.db) * std::sin(2 * std::numbers::pi * tone.hz * t) * fade;
            l += v * std::sqrt((1 - tone.pan) / 2);
            r += v * std::sqrt((1 + tone.pan) / 2);
        }
        b.channels[0][i] = static_cast<float>(l);
        b.channels[1][i] = static_cast<float>(r);
    }
    return b;
}

CommandRegistration reg{{
    "demo",
    "Measure a built-in test signal and print its report",
    [](CLI::App& sub) -> std::function<int()> {
        auto json = std::make_shared<bool>(false);
        sub.add_flag("--json", *json, "Print the report as JSON");
        return [json] {
            const TrackMeasurement m = measureAudio(demoSignal());
            if (*json)
                std::cout << measurementJson("demo", m).dump(2) << '\n';
            else
                std::cout << measurementText("demo (built-in test signal)", m);
            return kExitOk;
        };
    },
}};

} // namespace
} // namespace selvo::cli
