/*
 * Backs TWAIN's handles with the platform's movable memory. Each method only casts between the two
 * handle types and passes the call on, so a TW_HANDLE is the platform's own handle and no table of
 * blocks is kept.
 */
#include "server/ds/global_memory.h"

#include "platform/platform.h"

namespace orvan::ds {

namespace {
platform::OsHandle O(twain::TW_HANDLE h) { return reinterpret_cast<platform::OsHandle>(h); }
}  // namespace

twain::TW_HANDLE GlobalMemory::Allocate(std::uint32_t bytes) {
    return reinterpret_cast<twain::TW_HANDLE>(platform::MovableAlloc(bytes));
}
void* GlobalMemory::Lock(twain::TW_HANDLE h) { return platform::MovableLock(O(h)); }
void GlobalMemory::Unlock(twain::TW_HANDLE h) { platform::MovableUnlock(O(h)); }
void GlobalMemory::Free(twain::TW_HANDLE h) { platform::MovableFree(O(h)); }
std::size_t GlobalMemory::Size(twain::TW_HANDLE h) { return platform::MovableSize(O(h)); }

}  // namespace orvan::ds
