// What the streaming rows share: the message, one run's figures, the
// check of what arrived, and the ideal loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sink.h"

namespace orvan::bench {

inline constexpr std::uint32_t STREAM_MESSAGE = 64u << 20;
inline constexpr std::uint32_t STREAM_READ = 1u << 20;

struct StreamRun {
    double mbps = 0;
    double cpuNanos = 0;   // the ideal loop's, or the driver's reader threads' and host thread's
    double hostNanos = 0;  // of which the host thread's
    double heldBytes = 0;  // resident beyond what it was before the run
};

// The whole message in sink, padded as the proxy pads a resized answer
// (the stamp aside); else error says what is wrong.
bool StreamArrived(const Sink& sink, std::string* error);
// MB/s from the writer's stamp to the sink's last packet.
double StreamMbps(const Sink& sink);

// The ideal: the message from a plain child over an anonymous pipe, read in
// STREAM_READ pieces into buffer, cut into heap packets of packetSize bytes
// and handed to sink.
bool IdealStream(std::uint32_t packetSize, Sink& sink, std::vector<std::uint8_t>& buffer, StreamRun* run,
                 std::string* error);

}  // namespace orvan::bench
