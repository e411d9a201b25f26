// The one first-in, first-out queue of packets for the server, its
// producers, and the start and stop of the channel's state.
#pragma once

#include <cstdint>

namespace orvan {

struct PipeChannel;

// DriverOpen's last step, and DriverClose's after every proxy has stopped.
void VdVcStart();
void VdVcStop();

// Producers: 1 done (also when given nothing), 0 failed. A packet or payload
// is a heap block from platform::HeapAlloc.
//
// Takes a finished packet; on 0 it stays the caller's.
int QueueWoxPacket(std::uint8_t* packet);
// Streams the current message of channel into packets: head is its 20 bytes
// already read, the rest is still in the channel. Runs on the channel's
// reader thread, inside its message callback.
int QueueTwainPacket(PipeChannel* channel, const std::uint8_t* head);
// Answers a whole request (at least the 54-byte TWAIN header) in the proxy's
// place: the payload itself is turned into the answer and copied; it stays
// the caller's.
int QueueTwainPayloadforExit(std::uint8_t* payload);
// Sends a whole payload whose type and return code the caller has set; it is
// copied and stays the caller's.
int QueueTwainPayloadBackToOutgoingQueue(const std::uint8_t* payload);

// Hands queued packets to the host, at most 15 a call: 0, 21 when nothing
// was queued, or the host write's non-zero result.
std::int32_t SendQueueToServer();

}  // namespace orvan
