// The receiving side of a channel: the ring and the reads of a frame's body.
#include <cstring>

#include "pipe_channel.h"

namespace orvan {

namespace {
std::uint32_t Advance(std::uint32_t index, std::uint32_t n) {
    index += n;
    if (index >= PIPE_RING_SIZE) index -= PIPE_RING_SIZE;
    return index;
}
}  // namespace

// All or nothing: n bytes from the ring, or none.
int RingTake(PipeChannel* ch, void* destination, std::uint32_t n) {
    if (ch->RingCount == 0 || ch->RingCount < n) return 0;
    auto* dst = static_cast<std::uint8_t*>(destination);
    std::uint32_t first = PIPE_RING_SIZE - ch->RingRead;
    if (first >= n) {
        std::memcpy(dst, ch->Ring + ch->RingRead, n);
    } else {
        std::memcpy(dst, ch->Ring + ch->RingRead, first);
        std::memcpy(dst + first, ch->Ring, n - first);
    }
    ch->RingRead = Advance(ch->RingRead, n);
    ch->RingCount -= n;
    return 1;
}

int PipeChannelRead(PipeChannel* ch, void* destination, std::uint32_t n, std::uint32_t* got) {
    *got = 0;
    if (n > ch->BodyLeft) return 0;
    std::uint32_t k = ch->RingCount < n ? ch->RingCount : n;
    ch->BodyLeft -= k;
    if (k > 0) RingTake(ch, destination, k);
    *got = k;
    if (k == n) return 1;
    // What lies beyond the ring goes straight from the pipe to the caller.
    auto* dst = static_cast<std::uint8_t*>(destination);
    while (*got < n) {
        std::uint32_t r = 0;
        if (!platform::PipeRead(ch->ReadHandle, dst + *got, n - *got, &r)) return 0;
        ch->BodyLeft -= r;
        *got += r;
    }
    return 1;
}

}  // namespace orvan
