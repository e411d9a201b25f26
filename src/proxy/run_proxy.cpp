#include "run_proxy.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "message_queue.h"
#include "pipe/pipe_channel.h"
#include "pipe/pipe_test_peer.h"
#include "protocol/byte_order.h"
#include "protocol/twain_message.h"
#include "proxy_log.h"
#include "proxy_session.h"

namespace orvan::refproxy {

namespace {

struct Runtime {
    const Behaviour* behaviour = nullptr;
    ProxySession* session = nullptr;
    MessageQueue queue;
    std::atomic<bool> terminated{false};                   // a message answered on a reader ended the session
    platform::OsHandle closedEvent = platform::kNoHandle;  // set by the channel's last callback
    bool stopChecked = false;                              // reader thread only
    bool floodChecked = false;                             // reader thread only
};

[[noreturn]] void HoldThenExit(std::uint32_t holdMs) {
    if (holdMs == 0) {
        for (;;) platform::SleepMillis(60000);
    }
    platform::SleepMillis(holdMs);
    std::_Exit(EXIT_STOPPED_READING);
}

void Write(PipeChannel* channel, Outgoing& o);

// Writes what one message makes the proxy write; false once the session
// has ended.
bool Answer(ProxySession& session, PipeChannel* channel, const Bytes& message) {
    Outbox out;
    const Step step = session.OnMessage(message.data(), message.size(), &out);
    for (int i = 0; i < out.Count(); ++i) Write(channel, out[i]);
    session.AnswersWritten();
    return step != Step::End;
}

// A message the reader took while nothing else waits is answered on its
// thread, the pipe read meanwhile by the channel's second reader: the main
// thread need not be woken for it. True when it was.
bool AnswerHere(Runtime* rt, PipeChannel* channel, const Bytes& message) {
    if (!rt->queue.TryAnswerHere()) return false;
    if (!PipeChannelHandOverReading(channel)) {
        rt->queue.EndAnswerHere();
        return false;
    }
    if (!Answer(*rt->session, channel, message)) {
        rt->terminated.store(true);
        rt->queue.Close();
    }
    rt->queue.EndAnswerHere();
    return true;
}

// On the reader thread: take the message out of the pipe; answer it here
// when nothing else waits, else queue it for the main thread. Either way
// the driver's writes keep being drained while it is answered.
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
    bool flood = false;
    if (!rt->floodChecked && FloodsAt(*rt->behaviour, m.data(), keep)) {
        rt->floodChecked = true;
        flood = true;
        // Before the message is queued: its answer goes out behind the pings.
        PipeChannelWritePings(channel, rt->behaviour->pingFlood.bytes);
    }
    // A message the reader stops at, or floods behind, is answered where it
    // always was.
    if (keep >= PAYLOAD_HEAD_SIZE && (stop || flood || !AnswerHere(rt, channel, m))) rt->queue.Push(std::move(m));
    if (stop) HoldThenExit(rt->behaviour->stopReading.holdMs);
    if (flood) HoldThenExit(rt->behaviour->pingFlood.holdMs);
}

// Started when the pipes break: whatever the rest of the process does, it
// ends once the grace is over. A proxy that finishes in time exits first.
std::uint32_t OrphanWatch(void*) {
    platform::SleepMillis(ORPHAN_GRACE_MS);
    // The log is flushed line by line: nothing of it is lost.
    platform::ProcessExitNow(EXIT_PIPE_CLOSED);
}

void WatchOrphan() {
    static std::atomic<bool> armed{false};
    if (armed.exchange(true)) return;
    // Runs on detached: it never returns.
    platform::OsHandle watch = platform::ThreadStart(OrphanWatch, nullptr);
    // Without a watch the proxy cannot keep its promise to end: it ends now.
    if (watch == platform::kNoHandle) platform::ProcessExitNow(EXIT_PIPE_CLOSED);
    platform::ThreadClose(watch);
}

std::uint32_t ProxyCallback(PipeChannel* channel, std::uintptr_t context, std::uint32_t event, std::uint32_t value) {
    auto* rt = reinterpret_cast<Runtime*>(context);
    if (event == PIPE_EVENT_MESSAGE) {
        OnMessage(rt, channel, value);
    } else if (event == PIPE_EVENT_READING_ENDED) {
        // The driver's end is gone or closing, perhaps while a message is
        // still being answered on the other reader.
        WatchOrphan();
    } else if (event == PIPE_EVENT_CLOSED) {
        WatchOrphan();
        rt->queue.Close();
        platform::EventSignal(rt->closedEvent);  // last touch of rt
    }
    return 0;
}

// Only there so that pongs that never come end in a report that says so.
constexpr std::uint64_t kPongGuardMicros = 60'000'000;

// count pings; once as many pongs came, the report with the pongs received
// so far at its end.
void PingThenReport(PipeChannel* channel, Outgoing& o) {
    const std::uint64_t base = PipeChannelPongsReceived(channel);
    for (std::uint32_t i = 0; i < o.partial; ++i) PipeChannelPing(channel);
    const std::uint64_t until = platform::MonotonicMicros() + kPongGuardMicros;
    while (PipeChannelPongsReceived(channel) - base < o.partial && platform::MonotonicMicros() < until)
        platform::SleepMillis(1);
    const std::uint32_t size = o.bytes.size();
    StoreU32(o.bytes.data() + size - 4, static_cast<std::uint32_t>(PipeChannelPongsReceived(channel)));
    PipeChannelWrite(channel, o.bytes.data(), size, nullptr);
}

void Write(PipeChannel* channel, Outgoing& o) {
    if (o.kind == OutKind::Frame) {
        PipeChannelWrite(channel, o.bytes.data(), o.bytes.size(), nullptr);
        return;
    }
    if (o.kind == OutKind::DelayThenFrame) {
        platform::SleepMillis(o.partial);
        PipeChannelWrite(channel, o.bytes.data(), o.bytes.size(), nullptr);
        return;
    }
    if (o.kind == OutKind::PingsThenReport) {
        PingThenReport(channel, o);
        return;
    }
    PipeChannelWriteCutFrame(channel, o.bytes.data(), o.bytes.size(), o.partial);
    std::_Exit(EXIT_MID_MESSAGE);
}

// A copy of this program on the same standard handles, not kept: it holds
// the pipes after this process has gone.
void StartHolder(std::uint32_t sessionMs) {
    char path[1024];
    const std::uint32_t n = platform::ExecutablePath(path, sizeof path);
    if (n == 0 || n >= sizeof path) return;
    std::string commandLine = HOLDER_COMMAND_LINE;
    if (sessionMs > 0) commandLine = SESSION_HOLDER_PREFIX + std::to_string(sessionMs);
    platform::ProcessLaunch(path, commandLine.c_str(), platform::StdInput(), platform::StdOutput(),
                            platform::StdOutput());
}

}  // namespace

void HoldPipes(std::uint32_t sessionMs) {
    if (sessionMs == 0) HoldThenExit(0);
    platform::ProcessLeaveGroup();
    platform::SleepMillis(sessionMs);
    std::_Exit(EXIT_STOPPED_READING);
}

int RunProxy(std::uint32_t subchannel, const Behaviour& behaviour, const Settings& settings) {
    Runtime rt;
    rt.behaviour = &behaviour;
    if (!rt.queue.Init()) return EXIT_STARTUP_FAILED;
    rt.closedEvent = platform::EventCreate();
    if (rt.closedEvent == platform::kNoHandle) return EXIT_STARTUP_FAILED;
    ProxySession session(subchannel, behaviour, settings);
    rt.session = &session;
    if (behaviour.forkHolder) StartHolder(behaviour.holderSessionMs);

    PipeChannel* channel = PipeChannelCreateChild(ProxyCallback, reinterpret_cast<std::uintptr_t>(&rt), 0, 1);
    if (!channel) {
        platform::EventClose(rt.closedEvent);
        return EXIT_STARTUP_FAILED;
    }
    PipeChannelTellReadingEnded(channel);
    session.SetMessageWriter([channel](const std::uint8_t* m, std::uint32_t size) {
        return PipeChannelWrite(channel, m, size, nullptr) == size;
    });
    if (behaviour.earlyAnswer.on) {
        Bytes early = session.EarlyAnswer();
        if (!early.empty()) PipeChannelWrite(channel, early.data(), early.size(), nullptr);
    }
    if (!behaviour.registerNever) {
        if (behaviour.registerDelayMs > 0) platform::SleepMillis(behaviour.registerDelayMs);
        Bytes reg = session.RegisterMessage();
        if (!reg.empty()) PipeChannelWrite(channel, reg.data(), reg.size(), nullptr);
    }
    if (behaviour.hugeFrame.on) {
        // The driver's reader now waits for a body that never comes; this
        // proxy's own reader goes on taking the driver's writes.
        const std::uint8_t none = 0;
        PipeChannelWriteCutFrame(channel, &none, behaviour.hugeFrame.length, 0);
        HoldThenExit(0);
    }

    int code = EXIT_PIPE_CLOSED;
    Bytes message;
    while (rt.queue.Pop(&message)) {
        // Nothing is answered after the session ended on a reader.
        if (rt.terminated.load()) break;
        if (!Answer(session, channel, message)) {
            code = EXIT_TERMINATED;
            break;
        }
    }
    if (rt.terminated.load()) code = EXIT_TERMINATED;
    session.DisconnectNotifications();
    // A reader waiting for room in the queue gives up: the close below
    // waits for it.
    rt.queue.Close();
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
