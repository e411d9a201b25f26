// The requests a proxy owes an answer to: their TWAIN headers, each with the
// memory for an answer in the proxy's place, kept from the moment a request
// reaches the proxy's record until its answer has passed to the server.
#pragma once

#include <cstdint>

#include "driver/channel/outgoing_queue.h"
#include "protocol/twain_message.h"

namespace orvan {

struct ProxyApp;

struct PendingAnswer {
    std::uint8_t Header[TWAIN_HEADER_SIZE];
    AnswerReserve Reserve;
    bool Written;  // handed to the proxy (not only held for it)
    PendingAnswer* Next;
};

// All with the ProxyListLock held.

// Keeps what is needed to answer request (a PA_REQUEST of at least the
// TWAIN header) in the proxy's place. False when the memory cannot be had:
// the request is then answered in the proxy's place at once (TWCC_LOWMEMORY)
// and must not go on.
bool TrackRequest(ProxyApp* record, const std::uint8_t* request, bool written);
// Whether the proxy owes an answer to seq: a request with it was written
// to the proxy and has had no answer yet.
bool AnswerOwed(const ProxyApp* record, std::uint32_t seq);
// The held requests of the record were all written.
void MarkAllWritten(ProxyApp* record);
// The proxy's answer to seq has passed to the server: nothing more is owed.
void AnswerPassed(ProxyApp* record, std::uint32_t seq);
// The proxy's answer to seq was dropped: the driver answers in its place.
void AnswerDropped(ProxyApp* record, std::uint32_t seq, std::uint16_t condition);
// Answers in the proxy's place every request owed (only those never written
// when heldOnly), with condition, and forgets them.
void AnswerOutstanding(ProxyApp* record, std::uint16_t condition, bool heldOnly);
// Forgets every request owed without an answer (DriverClose).
void ForgetOutstanding(ProxyApp* record);

}  // namespace orvan
