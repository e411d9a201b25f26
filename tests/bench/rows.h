// The rows of the benchmark table, by group. Each adds its rows to the
// table, every driver figure beside its ideal from the same run; false,
// with the reason on stderr, when a run could not be made.
#pragma once

#include "table.h"

namespace orvan::bench {

// A proxy's 64 MiB answer streamed at several packet sizes: throughput,
// CPU time per MiB and the memory held.
bool StreamRows(Table& table);
// A small request to a proxy and its answer, against a raw round trip.
bool RoundTripRows(Table& table);
// Requests through the arrival hook, and the queue handed to the host.
bool ChannelRows(Table& table);

inline constexpr double MiB = 1024.0 * 1024.0;

}  // namespace orvan::bench
