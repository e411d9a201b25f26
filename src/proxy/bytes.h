// A heap block of bytes with one owner; moves, never copies. Allocation
// failure gives an empty block rather than an exception.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/platform.h"

namespace orvan::refproxy {

class Bytes {
public:
    Bytes() = default;
    // Zero-filled unless told otherwise; empty when the heap refuses.
    static Bytes Allocate(std::uint32_t size, bool zeroed = true) {
        Bytes b;
        void* p = zeroed ? platform::HeapAllocZero(size) : platform::HeapAlloc(size);
        if (p) {
            b.data_ = static_cast<std::uint8_t*>(p);
            b.size_ = size;
        }
        return b;
    }
    ~Bytes() { platform::HeapFree(data_); }
    Bytes(Bytes&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Bytes& operator=(Bytes&& other) noexcept {
        if (this != &other) {
            platform::HeapFree(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    std::uint8_t* data() const { return data_; }
    std::uint32_t size() const { return size_; }
    bool empty() const { return data_ == nullptr; }
    // Keeps the first n bytes (n at most size()); the block stays as it is.
    void Shrink(std::uint32_t n) {
        if (n < size_) size_ = n;
    }

private:
    std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
};

}  // namespace orvan::refproxy
