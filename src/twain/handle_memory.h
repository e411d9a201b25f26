// Memory that crosses TWAIN's interface by handle (capability containers,
// a native transfer's DIB, a memory strip's TWMF_HANDLE buffer). Who
// allocates is the caller's: the data source uses global memory, the proxy's
// source-manager back-end the source manager's allocator or its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twain_types.h"

namespace orvan::twain {

class HandleMemory {
public:
    // A zero-filled block of bytes; nullptr when memory is refused.
    virtual TW_HANDLE Allocate(std::uint32_t bytes) = 0;
    virtual void* Lock(TW_HANDLE h) = 0;  // nullptr on failure
    virtual void Unlock(TW_HANDLE h) = 0;
    virtual void Free(TW_HANDLE h) = 0;
    // Bytes the block holds; 0 when the allocator cannot say.
    virtual std::size_t Size(TW_HANDLE h) = 0;

protected:
    ~HandleMemory() = default;
};

}  // namespace orvan::twain
