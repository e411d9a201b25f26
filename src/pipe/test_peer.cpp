// Misbehaviours for test peers (pipe_test_peer.h).
#include <cstring>

#include "pipe_internal.h"
#include "pipe_test_peer.h"
#include "protocol/byte_order.h"

namespace orvan {

// The head and the carried bytes go out as two writes under one hold of the lock, so no other unit
// lands between them. With announced 100 and carried 10, the receiver's BodyLeft still lacks 90.
void PipeChannelWriteCutFrame(PipeChannel* ch, const void* body, std::uint32_t announced, std::uint32_t carried) {
    std::uint8_t head[5] = {PIPE_FRAME};
    StoreU32(head + 1, announced);
    std::uint32_t written = 0;
    platform::LockEnter(&ch->WriteLock);
    if (ch->WriteHandle != platform::kNoHandle) {
        platform::PipeWrite(ch->WriteHandle, head, sizeof head, &written);
        if (carried > 0) platform::PipeWrite(ch->WriteHandle, body, carried, &written);
        platform::PipeFlush(ch->WriteHandle);
    }
    platform::LockLeave(&ch->WriteLock);
}

void PipeChannelWritePings(PipeChannel* ch, std::uint64_t count) {
    std::uint8_t pings[65536];
    std::memset(pings, PIPE_PING, sizeof pings);
    // Held for the whole flood, unlike WriteControlRun, which lets go between chunks: other
    // writers wait until the last ping.
    platform::LockEnter(&ch->WriteLock);
    while (count > 0 && ch->WriteHandle != platform::kNoHandle) {
        // Compared before narrowing, so a large count is not truncated: 70000 goes as 65536, then
        // 4464.
        std::uint32_t n = count < sizeof pings ? static_cast<std::uint32_t>(count) : sizeof pings;
        std::uint32_t written = 0;
        bool ok = platform::PipeWrite(ch->WriteHandle, pings, n, &written);
        platform::PipeFlush(ch->WriteHandle);
        // Without progress count would never fall and the loop would not end.
        if (!ok || written == 0) break;
        count -= written;
    }
    platform::LockLeave(&ch->WriteLock);
}

}  // namespace orvan
