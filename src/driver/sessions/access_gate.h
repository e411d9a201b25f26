// Requests held for the host's access decision, and window-handle translation.
#pragma once

#include <cstdint>

namespace orvan {

// -1 nothing was cached; 2 refused; 1 forwarded; 0 no proxy for it.
int ReleaseCachedCommand(std::uint32_t access);

// The local window for a server's window, or 0.
std::uint32_t TranslateWindowHandle(std::uint32_t window);
// Rewrites the window-handle field of a user-interface or user-select request.
void TranslateRequestWindow(std::uint8_t* request);
// 1: the cache owns the request and the host was asked; 0: no memory.
int CacheCommand(std::uint8_t* request);
// Sends the request back cancelled and releases it.
void RefuseRequest(std::uint8_t* request);
// Releases what is still waiting, at close.
void ReleaseAllCachedCommands();

}  // namespace orvan
