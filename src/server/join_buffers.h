// Buffers for the large messages of a page (its page-data messages, about
// 1 MiB each), made ahead on a thread of their own with their pages faulted
// in. Joining a message copies each packet into its buffer on the thread
// that polls the channel; into fresh memory, that thread would also take a
// page fault every 4 KiB, for every session it serves. Optional: a channel
// end without these reserves each message as before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "channel_packets.h"

namespace orvan::server {

class JoinBuffers {
public:
    // depth: buffers kept ready; messages from smallest to largest bytes are
    // served, the others are joined into memory of their own.
    // makers: the threads that make them.
    explicit JoinBuffers(std::uint32_t depth = 16, std::uint32_t makers = 2, std::uint32_t smallest = 256u << 10,
                         std::uint32_t largest = 4u << 20);
    ~JoinBuffers();
    JoinBuffers(const JoinBuffers&) = delete;
    JoinBuffers& operator=(const JoinBuffers&) = delete;

    // An empty buffer whose capacity holds total bytes, its pages in
    // memory; one without capacity when none is ready or total is out of
    // range (the caller reserves its own). The sizes asked for tell the
    // maker what to make.
    Bytes Take(std::uint32_t total);
    // Buffers ready now.
    std::size_t Ready();

private:
    void Make();

    const std::uint32_t depth_, smallest_, largest_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Bytes> ready_;
    std::uint32_t making_ = 0;  // buffers the makers are making now
    std::uint32_t size_ = 0;  // the capacity made: the largest message asked for, rounded up
    bool stop_ = false;
    std::vector<std::thread> makers_;
};

}  // namespace orvan::server
