// A two-way connection between a parent and a child process over two
// anonymous pipes: framed messages and control bytes, a reader thread that
// calls the owner back, and an optional writer thread. The channel is
// opaque: its owner reaches it through these functions only.
//
// Lifecycle of one channel:
//   created ── PipeChannelLaunchChild (parent side, once) ──▶ connected
//   The reader ends by itself (peer gone, a close byte received) or when
//   the owner calls PipeChannelStopReading; it then makes its last
//   callback, PIPE_EVENT_CLOSED, and releases nothing.
//   The owner ends the channel with exactly one close, PipeChannelClose or
//   PipeChannelCloseAndWait; afterwards it does not touch the channel.
//   Every channel makes exactly one PIPE_EVENT_CLOSED call; the owner's
//   context must stay valid until that call has returned.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orvan {

// Stream units.
enum : std::uint8_t {
    PIPE_FRAME = 'f',
    PIPE_PONG = 'g',
    PIPE_PING = 'h',
    PIPE_CLOSE_ACK = 'i',
    PIPE_CLOSE_REQ = 'p',
};

// Callback events.
enum : std::uint32_t {
    PIPE_EVENT_OPENED = 0,
    PIPE_EVENT_MESSAGE = 1,
    PIPE_EVENT_CLOSED = 2,
    // Only for an owner that asked (PipeChannelTellReadingEnded): once, as
    // soon as the channel has stopped reading (the peer gone, a close byte,
    // a stop), on the thread whose read ended. After a reading hand-over it
    // may come while the thread that took a message still answers it,
    // beside that callback; PIPE_EVENT_CLOSED comes once that answer is
    // done. Owner code here may not read or close the channel.
    PIPE_EVENT_READING_ENDED = 3,
};

struct PipeChannel;
using PipeCallback = std::uint32_t (*)(PipeChannel* channel, std::uintptr_t context, std::uint32_t event,
                                       std::uint32_t value);

struct WriteReport {
    std::uint32_t UserValue;
    const void* Data;
    std::uint32_t Size;
    std::uint32_t Written;  // 0 when the frame was never written
};

using WriteCompleteProc = std::uint32_t (*)(PipeChannel* channel, const WriteReport* report);

struct WriteCompletion {
    std::uint32_t UserValue;
    WriteCompleteProc Complete;
};

// ---------------------------------------------------------------- creation
// Parent side: two new pipes; the child's ends wait for
// PipeChannelLaunchChild. size 0 takes the platform's default.
PipeChannel* PipeChannelCreate(PipeCallback callback, std::uintptr_t context, std::uint32_t size,
                               std::uint32_t wantWriter);
// Child side, over this process's standard input and output.
PipeChannel* PipeChannelCreateChild(PipeCallback callback, std::uintptr_t context, std::uint32_t ignored,
                                    std::uint32_t wantWriter);

// Starts path with commandLine (platform::ProcessLaunch) on the child's two
// ends: its standard input, and its standard output and error. This side's
// copies are closed afterwards whether or not it started, so that each pipe
// breaks when the child ends (or at once when it never started). Once per
// parent-side channel, on the owner's thread. False when no child started:
// no path, no child ends left, or the launch failed. With process, the
// child is kept there (platform::ProcessLaunch) for its owner to end and
// release.
bool PipeChannelLaunchChild(PipeChannel* channel, const char* path, const char* commandLine,
                            platform::OsHandle* process = nullptr);

// ---------------------------------------------------------------- the end
// The close, from any thread or from within the channel's own callbacks.
// Immediate while no callback runs: waits for the reader thread (which
// makes its PIPE_EVENT_CLOSED call meanwhile) and releases everything.
// While a callback runs (on the reader thread or not) it is deferred and
// returns at once: the reader finishes that callback, skips the rest of the
// message, makes its PIPE_EVENT_CLOSED call and releases the channel.
void PipeChannelClose(PipeChannel* channel);
// The same close, never deferred: when it returns every callback has
// returned and the channel is gone. Not from the channel's own callbacks,
// and holding no lock that a callback may want.
void PipeChannelCloseAndWait(PipeChannel* channel);
// Not a close: from within a callback, ends reading. The peer is asked to
// close; the reader stops after this callback and makes its last one. The
// channel stays, and can still be written, until its close.
void PipeChannelStopReading(PipeChannel* channel);

// ---------------------------------------------------------------- writes
// One frame. Without a completion the write is synchronous on the caller's
// thread (it may wait until the peer reads) and the result is the body
// bytes written. With one and a writer thread the frame is queued (result
// 0) and reported later; the body must stay valid until then.
std::uint32_t PipeChannelWrite(PipeChannel* channel, const void* body, std::uint32_t length,
                               const WriteCompletion* completion);

enum class PipePostResult : std::uint32_t {
    Queued,    // the writer thread writes it, in order with the channel's other queued units
    NoWriter,  // the channel has no writer thread
    NoMemory,  // the copy could not be made; nothing was queued
    Written,   // PipeChannelPostNow only: written at once on the caller's thread
};
// One frame that never blocks the caller: the body is copied and handed to
// the writer thread, behind every frame and control byte queued before it.
// It takes only the queue's lock, which nobody holds while writing, however
// long the peer leaves the pipe full. A synchronous PipeChannelWrite may
// overtake it.
PipePostResult PipeChannelPost(PipeChannel* channel, const void* body, std::uint32_t length);
// As PipeChannelPost (the same copy is made first, and fails the same way),
// but when nothing waits for the writer thread and the pipe takes the whole
// frame at once, the caller writes it itself and the peer does not wait for
// the writer thread to wake. It never waits for the peer either: a frame
// the pipe cannot take at once, or one larger than
// platform::kNoWaitWriteMax, is queued as PipeChannelPost queues it.
PipePostResult PipeChannelPostNow(PipeChannel* channel, const void* body, std::uint32_t length);

// A ping; the peer answers with a pong.
std::uint32_t PipeChannelPing(PipeChannel* channel);
// Pongs received so far.
std::uint64_t PipeChannelPongsReceived(const PipeChannel* channel);

// ---------------------------------------------------------------- backlog
// What the writer thread has still to write: queued frames (head and body)
// and pending control bytes. A peer that stops reading makes it grow; the
// owner learns here that it has stayed above the bound, and since when, and
// can end a peer that has stayed over it past a grace period of its own.
// On a channel without a writer thread nothing waits and Unwritten is 0.
inline constexpr std::uint64_t PIPE_BACKLOG_BOUND = 16u << 20;  // bytes

struct PipeBacklog {
    std::uint64_t Unwritten;  // bytes queued, not yet written to the pipe
    std::uint64_t Bound;      // the channel's bound
    std::uint32_t Over;       // non-zero while Unwritten is above Bound
    std::uint64_t OverSince;  // platform::MonotonicMicros() when it last rose above Bound; 0 while not over
};
PipeBacklog PipeChannelBacklog(PipeChannel* channel);
// PIPE_BACKLOG_BOUND unless set otherwise.
void PipeChannelSetBacklogBound(PipeChannel* channel, std::uint64_t bound);

// ---------------------------------------------------------------- reads
// Reads exactly n bytes of the current frame's body: 1 when all n were
// delivered, else 0; got tells how many were. Called from within the
// owner's PIPE_EVENT_MESSAGE callback.
int PipeChannelRead(PipeChannel* channel, void* destination, std::uint32_t n, std::uint32_t* got);
// Reads at least one and at most n bytes of the current frame's body, never
// past its end: what the ring holds, else one read of the pipe, so that a
// large buffer fills as the peer writes and the two overlap. 1 when some
// came (got tells how many); 0 at the body's end or when the pipe failed.
int PipeChannelReadSome(PipeChannel* channel, void* destination, std::uint32_t n, std::uint32_t* got);

// From within a PIPE_EVENT_MESSAGE callback whose body has been read whole:
// the channel goes on reading on a second thread of its own while this one
// finishes the callback, so that a message can be answered on the thread
// that took it without the pipe going unread meanwhile. From here on the
// callback is owner code like any other thread's: the channel's other
// callbacks may run beside it, a close does not wait for it as a callback,
// and it neither reads the channel nor closes it. Once it returns, this
// thread waits for its turn to read again; the channel's last callback
// comes after it has returned.
// False, and nothing changed, when the body is not all read, a close is
// under way, or the second thread cannot be started.
bool PipeChannelHandOverReading(PipeChannel* channel);

// From now on the owner is also told PIPE_EVENT_READING_ENDED. Right after
// the creation: a reading that ended before has handed nothing over, so
// its PIPE_EVENT_CLOSED comes at once anyway.
void PipeChannelTellReadingEnded(PipeChannel* channel);

// A non-inheritable duplicate of h; h itself is closed. On failure h is
// returned unchanged, still inheritable.
platform::OsHandle DuplicateNonInheritable(platform::OsHandle h);

}  // namespace orvan
