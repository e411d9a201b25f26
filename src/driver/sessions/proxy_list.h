// The records of proxy management: one ProxyApp per open Subchannel, the
// messages held for it, and the lists and lock that guard them.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace orvan {

struct PipeChannel;
struct PendingAnswer;
struct ProxyRegistry;

// Makes a driver instance the calling thread's, giving back the one it
// replaces; the core installs it, so that a proxy's reader thread works on
// the instance of the connection the proxy serves.
using EnterInstanceProc = void* (*)(void* instance);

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
    // The proxy process, kept so that the driver can end it; none when it
    // never started.
    platform::OsHandle Process;
    // platform::MonotonicMicros() when the record was given up.
    std::uint64_t RetiredAt;
    // The requests the proxy owes an answer to, oldest first.
    PendingAnswer* Outstanding;
    // The registry of the connection the proxy serves.
    ProxyRegistry* Owner;
    // Set while the reader leaves the proxy's next message in the pipe
    // because too much waits for the server (a given-up record's grace does
    // not run meanwhile).
    std::atomic<std::uint32_t> WaitingForRoom;
};

struct ProxyRegistry {
    // Set while the lock is set up (InitProxyList to PaComStop): a request
    // that comes outside that time touches neither the lock nor the lists.
    std::atomic<bool> Ready{false};
    // Guards both lists and every record field but the atomics above.
    platform::Lock ProxyListLock{};
    // Records that the server has opened and not closed: circular, with a
    // sentinel. Lookups take the first record of a Subchannel from the head.
    ProxyApp ProxyList{};
    // Records given up (closing, or whose proxy ended) whose channels still
    // have to be closed on the host's thread; same shape as the list.
    ProxyApp Retired{};
    // When DriverPoll last looked at the proxies (host thread only).
    std::uint64_t LastWatch = 0;
    // The driver instance this registry is part of, and how a reader
    // thread makes it its own (both set by the core).
    // Atomic: a second DriverOpen joins the modules again while readers of
    // the first one's proxies read them.
    std::atomic<void*> Instance{nullptr};
    std::atomic<EnterInstanceProc> Enter{nullptr};
};

// The driver's registry, part of the driver's one state record.
ProxyRegistry& DriverRegistry();
inline platform::Lock* ListLock() { return &DriverRegistry().ProxyListLock; }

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

// Hands message to the proxy's writer thread, behind what it was given
// before; the message stays the caller's. A request that cannot be handed
// on is not written; false then, and the caller answers it.
bool WriteToProxy(ProxyApp* record, std::uint8_t* message);
// A request answered in the proxy's place (TWRC_FAILURE, condition), and
// released.
void AnswerInPlace(std::uint8_t* request, std::uint16_t condition);
// Records in the ProxyList and retired ones (ProxyListLock held).
std::uint32_t LiveProxyCount();

// Takes ownership of payload (ProxyListLock held). The write never waits
// for the proxy: it is handed to the channel's writer thread. A request is
// owed an answer from here on (owed: it was already, while it was held).
void SendPayloadToProxyApp(std::uint8_t* payload, ProxyApp* record, bool owed = false);

// Ends, and releases the records of, the retired proxies whose reader has
// ended and whose process is gone, or all of them when waitForAll
// (DriverClose, after every process was ended). Host thread, without the
// lock.
void ReapRetiredProxyApps(bool waitForAll);

// The callback every proxy channel gets (its context is the record).
std::uint32_t ProxyPipeCallback(PipeChannel* channel, std::uintptr_t context, std::uint32_t event, std::uint32_t value);

}  // namespace orvan
