// The records of proxy management: one ProxyApp per open Subchannel, the
// messages held for it, and the lists and lock that guard them.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace orvan {

struct PipeChannel;

// One held message: a TwainPayload in a heap block of its own.
struct PayloadNode {
    std::uint8_t* Payload;
    PayloadNode* Next;
};

struct ProxyApp {
    std::uint32_t Subchannel;
    struct PipeChannel* PipeChannel;  // none once given up
    std::uint32_t Registered;
    PayloadNode* PayloadQueue;
    ProxyApp* Next;
    ProxyApp* Previous;
    // Read without the lock on the channel's reader thread.
    std::atomic<std::uint32_t> TerminateSent;
    std::atomic<std::uint32_t> Stopping;
    std::uint32_t OpenCount;
    // Set by the channel's last callback: its reader thread is ending, so the
    // host's thread can close the channel without waiting on anybody.
    std::atomic<std::uint32_t> ReaderDone;
};

struct ProxyRegistry {
    // Guards both lists and every record field but the atomics above.
    platform::Lock ProxyListLock{};
    // Records that the server has opened and not closed: circular, with a
    // sentinel. Lookups take the first record of a Subchannel from the head.
    ProxyApp ProxyList{};
    // Records given up (closing, or whose proxy ended) whose channels still
    // have to be closed on the host's thread; same shape as the list.
    ProxyApp Retired{};
};

// The driver's registry, part of the driver's one state record.
ProxyRegistry& DriverRegistry();

void ListInit(ProxyApp* sentinel);
bool ListEmpty(const ProxyApp* sentinel);
void ListAppend(ProxyApp* sentinel, ProxyApp* record);
void ListUnlink(ProxyApp* record);
ProxyApp* FindProxyApp(std::uint32_t subchannel);

// Releases every held message with its node.
void DiscardPayloadQueue(ProxyApp* record);
// Moves a record out of the ProxyList (when it is in it) to the retired
// list; with the lock held.
void RetireProxyApp(ProxyApp* record);

// Takes ownership of payload (ProxyListLock held).
void SendPayloadToProxyApp(std::uint8_t* payload, ProxyApp* record);

// Closes and releases the retired records whose reader has ended, or all of
// them when waitForAll (DriverClose). Host thread, without the lock.
void ReapRetiredProxyApps(bool waitForAll);

// The callback every proxy channel gets (its context is the record).
std::uint32_t ProxyPipeCallback(PipeChannel* channel, std::uintptr_t context, std::uint32_t event, std::uint32_t value);

}  // namespace orvan
