// The child process of the pipe channel tests: takes over its standard
// handles as the child side of a channel and answers the requests of
// peer_protocol.h until its channel ends.
#include <atomic>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include "peer_protocol.h"
#include "pipe/pipe_channel.h"
#include "platform/platform.h"
#include "protocol/byte_order.h"

namespace {

using namespace orvan;
using namespace orvan::test;

platform::OsHandle g_ended = platform::kNoHandle;
std::atomic<bool> g_closedFromCallback{false};

bool Read(PipeChannel* ch, void* dst, std::uint32_t n) {
    std::uint32_t got = 0;
    return PipeChannelRead(ch, dst, n, &got) == 1;
}

void Echo(PipeChannel* ch, std::uint32_t length) {
    std::vector<std::uint8_t> body(length);
    body[0] = PEER_ECHOED;
    if (length > 1 && !Read(ch, body.data() + 1, length - 1)) return;
    PipeChannelWrite(ch, body.data(), length, nullptr);
}

void Send(PipeChannel* ch) {
    std::uint8_t args[8];
    if (!Read(ch, args, sizeof args)) return;
    std::uint32_t size = LoadU32(args), seed = LoadU32(args + 4);
    std::vector<std::uint8_t> body(size);
    for (std::uint32_t i = 0; i < size; ++i) body[i] = PatternByte(seed, i);
    PipeChannelWrite(ch, body.data(), size, nullptr);
}

void Check(PipeChannel* ch, std::uint32_t length) {
    std::uint8_t args[4];
    if (length < 5 || !Read(ch, args, sizeof args)) return;
    std::uint32_t seed = LoadU32(args);
    std::uint32_t left = length - 5, done = 0, ok = 1;
    std::uint8_t piece[PEER_READ_PIECE];
    while (left > 0) {
        std::uint32_t n = left < PEER_READ_PIECE ? left : PEER_READ_PIECE;
        if (!Read(ch, piece, n)) {
            ok = 0;
            break;
        }
        for (std::uint32_t i = 0; i < n; ++i) ok &= piece[i] == PatternByte(seed, done + i);
        done += n;
        left -= n;
    }
    std::uint8_t answer[9];
    answer[0] = PEER_CHECKED;
    StoreU32(answer + 1, done);
    StoreU32(answer + 5, ok);
    PipeChannelWrite(ch, answer, sizeof answer, nullptr);
}

// Whether a handle of the parent reached this process. On Windows the
// parent's handle is a signalled event, so that an unrelated handle of ours
// with the same number does not pass for it.
bool Holds(std::uint32_t value) {
#if defined(_WIN32)
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
#else
    return value != 0 && fcntl(static_cast<int>(value) - 1, F_GETFD) != -1;  // an OsHandle is fd + 1
#endif
}

void AnswerHandle(PipeChannel* ch, std::uint32_t length) {
    std::uint8_t args[4];
    if (length < 5 || !Read(ch, args, sizeof args)) return;
    std::uint8_t answer[5];
    answer[0] = PEER_HANDLE_HELD;
    StoreU32(answer + 1, Holds(LoadU32(args)) ? 1 : 0);
    PipeChannelWrite(ch, answer, sizeof answer, nullptr);
}

std::uint32_t Callback(PipeChannel* ch, std::uintptr_t, std::uint32_t event, std::uint32_t value) {
    if (event == PIPE_EVENT_CLOSED) {
        // Closed here, the channel is released by its reader thread as soon
        // as this call returns.
        if (!g_closedFromCallback) PipeChannelClose(ch);
        platform::EventSignal(g_ended);
        return 0;
    }
    if (event != PIPE_EVENT_MESSAGE || value == 0) return 0;
    std::uint8_t command = 0;
    if (!Read(ch, &command, 1)) return 0;
    switch (command) {
    case PEER_ECHO: Echo(ch, value); break;
    case PEER_SEND: Send(ch); break;
    case PEER_CHECK: Check(ch, value); break;
    case PEER_CLOSE:
        g_closedFromCallback = true;
        PipeChannelClose(ch);
        break;
    case PEER_EXIT: std::_Exit(3);
    case PEER_HANDLE: AnswerHandle(ch, value); break;
    default: break;
    }
    return 0;
}

}  // namespace

int main() {
    g_ended = platform::EventCreate();
    if (g_ended == platform::kNoHandle) return 1;
    if (!PipeChannelCreateChild(&Callback, 0, 0, 1)) return 1;
    platform::EventWait(g_ended);
    return 0;
}
