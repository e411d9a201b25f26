// TWAIN's handles as Windows applications free them: global memory
// (GlobalAlloc, through the platform's movable blocks).
#pragma once

#include "twain/handle_memory.h"

namespace orvan::ds {

class GlobalMemory : public twain::HandleMemory {
public:
    twain::TW_HANDLE Allocate(std::uint32_t bytes) override;
    void* Lock(twain::TW_HANDLE h) override;
    void Unlock(twain::TW_HANDLE h) override;
    void Free(twain::TW_HANDLE h) override;
    std::size_t Size(twain::TW_HANDLE h) override;
};

}  // namespace orvan::ds
