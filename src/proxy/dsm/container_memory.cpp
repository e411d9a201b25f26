#include "container_memory.h"

#include <cstring>

#include "platform/platform.h"

namespace orvan::dsm {

namespace {
platform::OsHandle O(TW_HANDLE h) { return reinterpret_cast<platform::OsHandle>(h); }
}  // namespace

void ContainerMemory::Use(const TW_ENTRYPOINT* entry) {
    // All four or none: with a partial set, a block from one allocator could be locked or freed by
    // the other.
    const bool whole =
        entry && entry->DSM_MemAllocate && entry->DSM_MemFree && entry->DSM_MemLock && entry->DSM_MemUnlock;
    alloc_ = whole ? entry->DSM_MemAllocate : nullptr;
    free_ = whole ? entry->DSM_MemFree : nullptr;
    lock_ = whole ? entry->DSM_MemLock : nullptr;
    unlock_ = whole ? entry->DSM_MemUnlock : nullptr;
}

TW_HANDLE ContainerMemory::Allocate(std::uint32_t bytes) {
    if (!alloc_) return reinterpret_cast<TW_HANDLE>(platform::MovableAlloc(bytes));
    if (platform::FaultHit(platform::Fault::Heap)) return nullptr;
    TW_HANDLE h = alloc_(bytes == 0 ? 1 : bytes);
    // The source manager's allocator is not promised to clear the block.
    if (void* p = h ? lock_(h) : nullptr) {
        std::memset(p, 0, bytes);
        unlock_(h);
    }
    return h;
}

void* ContainerMemory::Lock(TW_HANDLE h) {
    if (!h) return nullptr;
    return lock_ ? lock_(h) : platform::MovableLock(O(h));
}

void ContainerMemory::Unlock(TW_HANDLE h) {
    if (!h) return;
    if (unlock_) {
        unlock_(h);
    } else {
        platform::MovableUnlock(O(h));
    }
}

void ContainerMemory::Free(TW_HANDLE h) {
    if (!h) return;
    if (free_) {
        free_(h);
    } else {
        platform::MovableFree(O(h));
    }
}

std::size_t ContainerMemory::Size(TW_HANDLE h) { return alloc_ ? 0 : platform::MovableSize(O(h)); }

}  // namespace orvan::dsm
