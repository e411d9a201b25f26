// TWAIN handles from the C heap for tests and fuzz targets: each block's
// size known, a handle the allocator did not make refused, every block
// freed at the end; Allocate can be told to refuse.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>

#include "twain/handle_memory.h"

namespace orvan::test {

class HeapHandles : public twain::HandleMemory {
public:
    ~HeapHandles() {
        for (auto& [h, size] : blocks) std::free(h);
    }
    twain::TW_HANDLE Allocate(std::uint32_t bytes) override {
        if (refuse || bytes > limit) return nullptr;
        void* p = std::calloc(1, bytes == 0 ? 1 : bytes);
        if (p) blocks[p] = bytes;
        return p;
    }
    void* Lock(twain::TW_HANDLE h) override { return blocks.count(h) ? h : nullptr; }
    void Unlock(twain::TW_HANDLE) override {}
    void Free(twain::TW_HANDLE h) override {
        if (blocks.erase(h)) std::free(h);
    }
    std::size_t Size(twain::TW_HANDLE h) override { return blocks.count(h) ? blocks[h] : 0; }

    std::map<void*, std::size_t> blocks;
    bool refuse = false;
    std::uint32_t limit = 0xFFFFFFFF;
};

}  // namespace orvan::test
