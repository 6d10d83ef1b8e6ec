#pragma once
// The report of `selvo-cli measure` (also printed by `selvo-cli demo`).
#include "intake/track_measure.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace selvo::cli {

// {file, sampleRate, channels, measuredChannels, frames, duration, integrated, truePeak, samplePeak,
// momentaryMax,
//  shortTermMax, lra}; minus infinity as null.
nlohmann::ordered_json measurementJson(std::string_view file, const TrackMeasurement& m);

// The same figures as aligned text lines, headed by the file name.
std::string measurementText(std::string_view file, const TrackMeasurement& m);

} // namespace selvo::cli
