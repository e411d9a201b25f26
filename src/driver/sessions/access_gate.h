// Requests held for the host's access decision, and window-handle translation.
#pragma once

#include <cstdint>

#include "driver/channel/outgoing_queue.h"

namespace orvan {

// A request waiting for the decision, with the memory for an answer in the
// proxy's place had in advance: whatever is decided, the request is
// answered even when the answer it is due cannot be had.
struct CachedCommand {
    std::uint8_t* Payload;
    AnswerReserve Reserve;
    CachedCommand* Next;
};

// First in, first out; host thread only, so no lock.
struct CommandCache {
    CachedCommand* Head = nullptr;
    CachedCommand* Tail = nullptr;  // none when the last node leaves
};

// The cache and what the gate asks of the host engine; the driver core
// installs both calls.
struct AccessGate {
    CommandCache Cache;
    // Calls the host's access-request callback (code 67).
    void (*AskHostForAccess)() = nullptr;
    // TranslateWindowHandle: the local window for a server's window, or 0.
    std::uint32_t (*TranslateWindow)(std::uint32_t window) = nullptr;
};

// The driver's gate, part of the driver's one state record.
AccessGate& DriverGate();

enum class ReleaseResult {
    NothingCached,
    Refused,    // sent back to the server cancelled
    Forwarded,  // to its proxy, now or once it registers
    NoProxy,    // answered in the proxy's place
};
ReleaseResult ReleaseCachedCommand(std::uint32_t access);

// Rewrites the window-handle field of a user-interface or user-select request.
void TranslateRequestWindow(std::uint8_t* request);

enum class CacheResult {
    Cached,    // the cache owns the request and the host was asked
    NoMemory,  // the request stays the caller's
};
CacheResult CacheCommand(std::uint8_t* request);
// Sends the request back cancelled and releases it.
void RefuseRequest(std::uint8_t* request);
// Releases what is still waiting, at close.
void ReleaseAllCachedCommands();

}  // namespace orvan
