// The rows of the benchmark table, by group. Each adds its rows to the
// table, every driver figure beside its ideal from the same run; false,
// with the reason on stderr, when a run could not be made.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "table.h"

namespace orvan::bench {

// A proxy's 64 MiB answer streamed at several packet sizes: throughput,
// CPU time per MiB and the memory held.
bool StreamRows(Table& table);
// A small request to a proxy and its answer, against a raw round trip.
bool RoundTripRows(Table& table);
// Requests through the arrival hook, and the queue handed to the host.
bool ChannelRows(Table& table);
// orvan-sim as a whole: eight sessions at once beside eight plain pipes.
bool DemoRows(Table& table);
// orvan-sim's pages over a limited link and over the pipe, at every level.
bool LinkRows(Table& table);
// Pages over a real RDP connection, beside a plain plug-in (linux-x64).
bool RdpRows(Table& table);
// SANE pages end to end: a slow scanner, orvan beside saned, and the memory
// of a large page and of 64 sessions at once.
bool ScanRows(Table& table);

inline constexpr double MiB = 1024.0 * 1024.0;

using Clock = std::chrono::steady_clock;
inline double Nanos(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::nano>(to - from).count();
}

// Says on stderr what kept a group's rows from being made; false.
inline bool FailIn(const char* group, const std::string& what) {
    std::fprintf(stderr, "bench: %s: %s\n", group, what.c_str());
    return false;
}

}  // namespace orvan::bench
