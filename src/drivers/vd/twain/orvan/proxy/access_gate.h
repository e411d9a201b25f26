// Requests held for the host's access decision, and window-handle translation.
#pragma once

#include <cstdint>

namespace orvan {

// -1 nothing was cached; 2 refused; 1 forwarded; 0 no proxy for it.
int ReleaseCachedCommand(std::uint32_t access);

}  // namespace orvan
