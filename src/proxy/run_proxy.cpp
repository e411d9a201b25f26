#include "run_proxy.h"

#include <cstdlib>

#include "message_queue.h"
#include "pipe/pipe_channel.h"
#include "protocol/byte_order.h"
#include "protocol/twain_message.h"
#include "proxy_log.h"
#include "proxy_session.h"

namespace orvan::refproxy {

namespace {

struct Runtime {
    const Behaviour* behaviour = nullptr;
    MessageQueue queue;
    platform::OsHandle closedEvent = platform::kNoHandle;  // set by the channel's last callback
    bool stopChecked = false;                              // reader thread only
};

[[noreturn]] void HoldThenExit(std::uint32_t holdMs) {
    if (holdMs == 0) {
        for (;;) platform::SleepMillis(60000);
    }
    platform::SleepMillis(holdMs);
    std::_Exit(EXIT_STOPPED_READING);
}

// On the reader thread: take the message out of the pipe and queue it; the
// answer is written elsewhere, so the driver's writes keep being drained.
void OnMessage(Runtime* rt, PipeChannel* channel, std::uint32_t length) {
    const std::uint32_t keep = length < MAX_KEPT_MESSAGE ? length : MAX_KEPT_MESSAGE;
    Bytes m = Bytes::Allocate(keep, false);
    if (m.empty()) return;  // skipped by the channel
    std::uint32_t got = 0;
    if (keep > 0 && !PipeChannelRead(channel, m.data(), keep, &got)) return;
    bool stop = false;
    if (!rt->stopChecked && StopsReadingAt(*rt->behaviour, m.data(), keep)) {
        rt->stopChecked = true;
        stop = true;
    }
    if (keep >= PAYLOAD_HEAD_SIZE) rt->queue.Push(std::move(m));
    if (stop) HoldThenExit(rt->behaviour->stopReading.holdMs);
}

std::uint32_t ProxyCallback(PipeChannel* channel, std::uintptr_t context, std::uint32_t event, std::uint32_t value) {
    auto* rt = reinterpret_cast<Runtime*>(context);
    if (event == PIPE_EVENT_MESSAGE) {
        OnMessage(rt, channel, value);
    } else if (event == PIPE_EVENT_CLOSED) {
        rt->queue.Close();
        platform::EventSignal(rt->closedEvent);  // last touch of rt
    }
    return 0;
}

// A frame that announces all of data but carries only its first part bytes:
// written by hand under the channel's write lock, as a frame would be.
void WritePartialFrame(PipeChannel* channel, const std::uint8_t* data, std::uint32_t size, std::uint32_t part) {
    std::uint8_t head[5] = {PIPE_FRAME};
    StoreU32(head + 1, size);
    std::uint32_t written = 0;
    platform::LockEnter(&channel->WriteLock);
    platform::PipeWrite(channel->WriteHandle, head, sizeof head, &written);
    if (part > 0) platform::PipeWrite(channel->WriteHandle, data, part, &written);
    platform::PipeFlush(channel->WriteHandle);
    platform::LockLeave(&channel->WriteLock);
}

void Write(PipeChannel* channel, Outgoing& o) {
    if (o.kind == OutKind::Frame) {
        PipeChannelWrite(channel, o.bytes.data(), o.bytes.size(), nullptr);
        return;
    }
    WritePartialFrame(channel, o.bytes.data(), o.bytes.size(), o.partial);
    std::_Exit(EXIT_MID_MESSAGE);
}

}  // namespace

int RunProxy(std::uint32_t subchannel, const Behaviour& behaviour, const Settings& settings) {
    Runtime rt;
    rt.behaviour = &behaviour;
    if (!rt.queue.Init()) return EXIT_STARTUP_FAILED;
    rt.closedEvent = platform::EventCreate();
    if (rt.closedEvent == platform::kNoHandle) return EXIT_STARTUP_FAILED;
    ProxySession session(subchannel, behaviour, settings);

    PipeChannel* channel = PipeChannelCreateChild(ProxyCallback, reinterpret_cast<std::uintptr_t>(&rt), 0, 1);
    if (!channel) {
        platform::EventClose(rt.closedEvent);
        return EXIT_STARTUP_FAILED;
    }
    if (!behaviour.registerNever) {
        if (behaviour.registerDelayMs > 0) platform::SleepMillis(behaviour.registerDelayMs);
        Bytes reg = session.RegisterMessage();
        if (!reg.empty()) PipeChannelWrite(channel, reg.data(), reg.size(), nullptr);
    }

    int code = EXIT_PIPE_CLOSED;
    Bytes message;
    Outbox out;
    while (rt.queue.Pop(&message)) {
        Step step = session.OnMessage(message.data(), message.size(), &out);
        for (int i = 0; i < out.Count(); ++i) Write(channel, out[i]);
        out.Clear();
        if (step == Step::End) {
            code = EXIT_TERMINATED;
            break;
        }
    }
    PipeChannelClose(channel);
    // The context must outlive the channel's last callback.
    platform::EventWait(rt.closedEvent);
    platform::EventClose(rt.closedEvent);
    if (!session.Shutdown()) {
        // Every answer is out and the channel closed: nothing is lost.
        CloseProxyLog();
        platform::ProcessExitNow(code);
    }
    return code;
}

}  // namespace orvan::refproxy
