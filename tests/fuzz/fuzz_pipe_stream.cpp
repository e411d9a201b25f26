// Hostile bytes from a peer, through a real pipe into a channel's reader:
// frames, control bytes and garbage. The owner's callback reads bodies in
// pieces and, when the input asks, closes the channel from inside.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipe/pipe_internal.h"
#include "platform/platform.h"

using namespace orvan;

namespace {
struct Watch {
    std::atomic<int> closed{0};
    std::atomic<int> released{0};
    bool closeInside = false;
};

std::uint32_t Callback(PipeChannel* ch, std::uintptr_t context, std::uint32_t event, std::uint32_t value) {
    auto* w = reinterpret_cast<Watch*>(context);
    if (event == PIPE_EVENT_MESSAGE) {
        std::uint8_t buf[64];
        std::uint32_t got = 0, left = value, piece = 1;
        while (left > 0) {
            std::uint32_t n = piece < left ? piece : left;
            if (n > sizeof buf) n = sizeof buf;
            if (!PipeChannelRead(ch, buf, n, &got)) break;
            left -= n;
            piece = piece * 3 + 1;
            if (left > 200) break;  // leave the rest to be skipped
        }
        if (w->closeInside) {
            w->closeInside = false;
            PipeChannelClose(ch);
            w->released.store(1);
        }
    } else if (event == PIPE_EVENT_CLOSED) {
        w->closed.store(1);
    }
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 8192) return 0;
    platform::OsHandle inRead, inWrite, outRead, outWrite;
    if (!platform::PipeCreate(&inRead, &inWrite, 0)) return 0;
    if (!platform::PipeCreate(&outRead, &outWrite, 0)) {
        platform::HandleClose(inRead);
        platform::HandleClose(inWrite);
        return 0;
    }
    Watch w;
    w.closeInside = (data[0] & 2) != 0;
    PipeChannel* ch =
        PipeChannelCreateOver(Callback, reinterpret_cast<std::uintptr_t>(&w), inRead, outWrite, data[0] & 1);
    if (ch) {
        std::uint32_t written = 0;
        platform::PipeWrite(inWrite, data + 1, static_cast<std::uint32_t>(size - 1), &written);
        platform::HandleClose(inWrite);
        inWrite = platform::kNoHandle;
        while (!w.closed.load()) platform::SleepMillis(0);
        // Replies to pings and close requests are the fuzzer's to drop.
        if (!w.released.load()) {
            platform::HandleClose(outRead);
            outRead = platform::kNoHandle;
            PipeChannelClose(ch);
        }
    }
    platform::HandleClose(inWrite);
    platform::HandleClose(outRead);
    return 0;
}
