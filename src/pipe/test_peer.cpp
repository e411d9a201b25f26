// Misbehaviours for test peers (pipe_test_peer.h).
#include "pipe_internal.h"
#include "pipe_test_peer.h"
#include "protocol/byte_order.h"

namespace orvan {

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

}  // namespace orvan
