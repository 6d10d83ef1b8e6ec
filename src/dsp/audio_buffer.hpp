#pragma once
// A decoded track or a render: one or more channels of 32-bit samples at one rate.
#include <cstddef>
#include <vector>

namespace selvo {

struct AudioBuffer {
    int sampleRate = 0;
    std::vector<std::vector<float>> channels; // all the same length

    std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
    int numberOfChannels() const { return static_cast<int>(channels.size()); }
    double duration() const { return sampleRate > 0 ? static_cast<double>(frames()) / sampleRate : 0.0; }

    // Channel rule: channel 0 is left; channel 1 is right when present, else the left again.
    // Further channels are ignored.
    const std::vector<float>& left() const { return channels.at(0); }
    const std::vector<float>& right() const { return channels.size() > 1 ? channels[1] : channels.at(0); }
};

} // namespace selvo
