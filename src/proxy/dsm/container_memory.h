// Memory that crosses the source manager's interface by handle: the
// capability containers and the native transfer's DIB. A TWAIN 2 source
// manager that answers DAT_ENTRYPOINT lends its own allocator; otherwise the
// handles are global memory blocks, as TWAIN 1 sources expect. The
// containers themselves are read and written by src/twain's ReadContainer /
// WriteContainer, shared with the server end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twain/handle_memory.h"
#include "twain_types.h"

namespace orvan::dsm {

class ContainerMemory : public twain::HandleMemory {
public:
    // entry: the source manager's entry points, or nullptr for global memory.
    void Use(const TW_ENTRYPOINT* entry);
    bool FromSourceManager() const { return alloc_ != nullptr; }

    TW_HANDLE Allocate(std::uint32_t bytes) override;  // zero-filled; nullptr on failure
    void* Lock(TW_HANDLE h) override;
    void Unlock(TW_HANDLE h) override;
    void Free(TW_HANDLE h) override;
    // Bytes the block holds; 0 when the allocator cannot say.
    std::size_t Size(TW_HANDLE h) override;

private:
    DSM_MEMALLOCATE alloc_ = nullptr;
    DSM_MEMFREE free_ = nullptr;
    DSM_MEMLOCK lock_ = nullptr;
    DSM_MEMUNLOCK unlock_ = nullptr;
};

}  // namespace orvan::dsm
