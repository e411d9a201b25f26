// Inside the pipe channel library: the channel record, the work queue, the
// parser's and the writer's steps, and the close machinery. Tests drive
// these directly; the library's users see pipe_channel.h only.
#pragma once

#include <atomic>
#include <cstdint>

#include "pipe_channel.h"

namespace orvan {

inline constexpr std::uint32_t PIPE_PIECE_SIZE = 0x100000;
inline constexpr std::uint32_t PIPE_SKIP_SIZE = 1000;

// Control bytes are never queued as items: they wait as counts, so that
// nothing a peer sends grows a queue.
enum : std::uint32_t {
    WORK_FRAME = 0,  // the caller's body, reported to its completion
    WORK_COPY = 5,   // a copy of the body right behind the item (PipeChannelPost)
};

// Control bytes waiting for the writer thread, written in this order.
struct PendingControl {
    std::uint64_t Pongs;          // 'g', answers to the peer's pings
    std::uint64_t Pings;          // 'h'
    std::uint32_t CloseRequests;  // 'p'
    std::uint32_t CloseAcks;      // 'i'
};

// Receive parse states.
enum : std::uint32_t {
    PARSE_TYPE = 0,
    PARSE_LENGTH = 1,
    PARSE_BODY = 2,
    PARSE_ERROR = 3,
    PARSE_IN_CALLBACK = 50,
};

// The close handshake's word (see PipeChannelClose and RunCallback).
enum : std::uint32_t {
    CLOSE_NONE = 0,         // no callback runs: a close is immediate
    CLOSE_IN_CALLBACK = 1,  // the reader is inside a callback: a close is deferred
    CLOSE_PENDING = 2,      // a close took effect during the callback: the reader releases the channel
};

inline constexpr std::uint32_t PIPE_RING_SIZE = 5000;

// How long a close lets the peer answer its close request (and the writer
// finish) before the channel's wake-up ends their waits: a peer that never
// answers, or a pipe end that somebody else holds, does not hold the close.
inline constexpr std::uint32_t PIPE_CLOSE_ANSWER_MS = 20;

struct WorkItem {
    std::uint32_t Kind;
    const void* Data;
    std::uint32_t Size;
    WriteCompletion Completion;
    PendingControl Before;  // what was pending when the item was queued: written first
    WorkItem* Next;
};

struct PipeChannel {
    platform::OsHandle ReadHandle;
    platform::OsHandle WriteHandle;
    // Ends every wait of this side's reads and writes (PipeWakeCreate); a
    // parent-side channel's only, and none when it could not be made.
    platform::OsHandle Wake;
    // Atomic: the launch takes them on the owner's thread, and a release
    // on the reader thread (DestroyOnReader) looks at them after learning of
    // the child only through the pipes.
    std::atomic<platform::OsHandle> ChildInput;
    std::atomic<platform::OsHandle> ChildOutput;
    std::uint32_t ParseState;  // the reader's own
    std::atomic<std::uint32_t> CloseState;
    std::atomic<std::uint32_t> DestroyOnExit;
    std::uint8_t Ring[PIPE_RING_SIZE];
    std::uint32_t RingRead;
    std::uint32_t RingWrite;
    std::uint32_t BodyLeft;
    std::uint32_t RingCount;
    platform::Lock WriteLock;
    platform::Lock QueueLock;
    platform::OsHandle WorkEvent;
    platform::OsHandle ReaderThread;
    // Atomic: the reader thread chooses between queuing and writing a
    // control byte by it while the creation may still be storing it.
    std::atomic<platform::OsHandle> WriterThread;
    // Under the QueueLock: the queue, the control bytes pending behind its
    // last item, and the backlog (queued frames' heads and bodies and the
    // pending control bytes, until written).
    WorkItem* QueueHead;
    WorkItem* QueueTail;
    PendingControl Pending;
    std::uint64_t Unwritten;
    std::uint64_t BacklogBound;
    std::uint64_t OverSince;  // MonotonicMicros when Unwritten rose above the bound; 0 within it
    // Set while a caller writes a frame itself (PipeChannelPostNow): the
    // writer thread takes nothing meanwhile, so nothing overtakes it.
    bool DirectWrite;
    std::atomic<std::uint64_t> PongsReceived;
    std::atomic<std::uint32_t> StopReading;
    std::atomic<std::uint32_t> StopWriter;
    // The reading hand-over (PipeChannelHandOverReading): a second thread
    // that reads while the reader thread answers a message, and back. Baton
    // says whose turn it is to read (0 the reader thread, 1 the second);
    // each waits on its own event for its turn or for ReadingEnded. The
    // reader thread alone makes the second thread, and ends and joins it.
    platform::OsHandle SecondReader;
    platform::OsHandle TurnEvent[2];
    std::atomic<std::uint32_t> Baton;
    std::atomic<std::uint32_t> ReadingEnded;
    // Whether the owner wants PIPE_EVENT_READING_ENDED, and whether a
    // thread has told it already.
    std::atomic<std::uint32_t> TellEnd;
    std::atomic<std::uint32_t> EndTold;
    PipeCallback Callback;
    std::uintptr_t Context;
    // Set, under the WriteLock, by a creation that fails after its reader
    // thread started: the creation releases the channel, so a close from
    // one of its callbacks does nothing.
    std::uint32_t Abandoned;
};

// ---------------------------------------------------------------- receiving
std::uint32_t PipeReaderThread(void* channel);
// One pass of the read loop: one read of the free span, then the parser.
// False when the loop must end (StopReading is then set).
bool ReaderStep(PipeChannel* channel);
// False when the reading was handed over during a callback: the calling
// thread must not touch the receive state any more.
bool ParseReceived(PipeChannel* channel);
int ParseFrameByte(PipeChannel* channel);
bool DeliverMessage(PipeChannel* channel);
int RingTake(PipeChannel* channel, void* destination, std::uint32_t n);
std::uint32_t RingFreeSpan(const PipeChannel* channel);

// ---------------------------------------------------------------- writing
std::uint32_t PipeWriterThread(void* channel);
std::uint32_t WriteFrame(PipeChannel* channel, const void* body, std::uint32_t length,
                         const WriteCompletion* completion);
void WriteControlByte(PipeChannel* channel, std::uint8_t byte);
// Queues a frame that keeps the caller's body, for its completion.
void EnqueueWork(PipeChannel* channel, const void* body, std::uint32_t length, const WriteCompletion* completion);
void DispatchWork(PipeChannel* channel, WorkItem* item);
// Reports every queued frame with Written 0 and drops every pending control
// byte.
void DrainWork(PipeChannel* channel);
std::uint32_t SendPong(PipeChannel* channel);
// n pongs at once, for a run of pings.
std::uint32_t SendPongs(PipeChannel* channel, std::uint64_t n);
std::uint32_t SendCloseAck(PipeChannel* channel);
std::uint32_t SendCloseRequest(PipeChannel* channel);

// ---------------------------------------------------------------- lifecycle
// The child side's constructor after it has taken its two handles; the
// channel owns them from here on, also when it fails.
PipeChannel* PipeChannelCreateOver(PipeCallback callback, std::uintptr_t context, platform::OsHandle readHandle,
                                   platform::OsHandle writeHandle, std::uint32_t wantWriter);
void StopReader(PipeChannel* channel);
void DestroyOnReader(PipeChannel* channel);

// ---------------------------------------------------------------- observation
// Lets a test see the channel's own pipe writes and flushes and the moment
// a channel is released. None by default; one relaxed load when none.
enum class PipeIoEvent : std::uint32_t { Write, Flush, Released };
using PipeIoObserver = void (*)(const PipeChannel* channel, PipeIoEvent event, std::uint32_t bytes);
void SetPipeIoObserver(PipeIoObserver observer);

namespace detail {
extern std::atomic<PipeIoObserver> g_pipeIoObserver;
}

inline void ObservePipeIo(const PipeChannel* channel, PipeIoEvent event, std::uint32_t bytes) {
    PipeIoObserver observer = detail::g_pipeIoObserver.load(std::memory_order_relaxed);
    if (observer) observer(channel, event, bytes);
}

}  // namespace orvan
