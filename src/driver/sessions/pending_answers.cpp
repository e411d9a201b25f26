// Exactly one answer to every request that reached a proxy's record: the
// proxy's, or one made in its place from the request's header.
#include "pending_answers.h"

#include <cstring>

#include "driver/trace/debug_text.h"
#include "platform/platform.h"
#include "protocol/twain_data.h"
#include "twain/twain_values.h"
#include "proxy_list.h"

namespace orvan {

namespace {

void Release(PendingAnswer* p) {
    ReleaseReserve(&p->Reserve);
    platform::HeapFree(p);
}

// Expects p to be unlinked already, since Release frees it here. The header lives inside p, so the
// answer has to be made from it first.
void Answer(PendingAnswer* p, std::uint16_t condition) {
    DebugTextValue("AnswerInPlace: Request answered in the Proxy Application's place (SeqNum %d).\n",
                   PayloadSeqNum(p->Header));
    AnswerFromHeader(p->Header, condition, &p->Reserve);
    Release(p);
}

// Unlinks and gives back the first owed answer that matches, or none.
template <typename Match>
PendingAnswer* Take(ProxyApp* record, Match match) {
    // at points to the link that leads to the node, not to the node itself, so taking the head of
    // Outstanding needs no special case.
    for (PendingAnswer** at = &record->Outstanding; *at; at = &(*at)->Next) {
        if (match(**at)) {
            PendingAnswer* p = *at;
            *at = p->Next;
            return p;
        }
    }
    return nullptr;
}

}  // namespace

bool TrackRequest(ProxyApp* record, const std::uint8_t* request, bool written) {
    auto* p = static_cast<PendingAnswer*>(platform::HeapAllocZero(sizeof(PendingAnswer)));
    // A node without its reserve is useless later, so it is freed and both failures take the same
    // path below.
    if (p && !ReserveAnswer(&p->Reserve)) {
        platform::HeapFree(p);
        p = nullptr;
    }
    if (!p) {
        DebugText("TrackRequest: No memory to keep the request, answered in the Proxy Application's place.\n");
        AnswerReserve none;
        AnswerFromHeader(request, twain::TWCC_LOWMEMORY, &none);
        return false;
    }
    // The header is copied, so the entry stays usable after the caller releases the request.
    std::memcpy(p->Header, request, TWAIN_HEADER_SIZE);
    p->Written = written;
    // In order of arrival: the proxy answers in that order.
    PendingAnswer** end = &record->Outstanding;
    while (*end) end = &(*end)->Next;
    *end = p;
    return true;
}

// A held request does not count: with seq 7 tracked but not yet written, this returns false until
// MarkAllWritten.
bool AnswerOwed(const ProxyApp* record, std::uint32_t seq) {
    for (const PendingAnswer* p = record->Outstanding; p; p = p->Next)
        if (p->Written && PayloadSeqNum(p->Header) == seq) return true;
    return false;
}

void MarkAllWritten(ProxyApp* record) {
    for (PendingAnswer* p = record->Outstanding; p; p = p->Next) p->Written = true;
}

// Removes one entry per call, the oldest with this seq, whether or not it was written. An unknown
// seq changes nothing.
void AnswerPassed(ProxyApp* record, std::uint32_t seq) {
    if (PendingAnswer* p = Take(record, [&](const PendingAnswer& a) { return PayloadSeqNum(a.Header) == seq; }))
        Release(p);
}

void AnswerDropped(ProxyApp* record, std::uint32_t seq, std::uint16_t condition) {
    if (PendingAnswer* p = Take(record, [&](const PendingAnswer& a) { return PayloadSeqNum(a.Header) == seq; }))
        Answer(p, condition);
}

// Each pass searches again from the head, so answers go out oldest first. With 5 written and 6 and
// 7 held, heldOnly answers 6, then 7, and leaves 5 owed.
void AnswerOutstanding(ProxyApp* record, std::uint16_t condition, bool heldOnly) {
    while (PendingAnswer* p = Take(record, [&](const PendingAnswer& a) { return !heldOnly || !a.Written; }))
        Answer(p, condition);
}

void ForgetOutstanding(ProxyApp* record) {
    while (PendingAnswer* p = record->Outstanding) {
        // The head moves on before Release frees p, so the list never points at a freed node.
        record->Outstanding = p->Next;
        Release(p);
    }
}

}  // namespace orvan
