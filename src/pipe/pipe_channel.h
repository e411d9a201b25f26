// A two-way connection between a parent and a child process over two
// anonymous pipes: framed messages and control bytes, a reader thread that
// calls the owner back, and an optional writer thread.
#pragma once

#include <atomic>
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

// Receive parse states.
enum : std::uint32_t {
    PARSE_TYPE = 0,
    PARSE_LENGTH = 1,
    PARSE_BODY = 2,
    PARSE_ERROR = 3,
    PARSE_IN_CALLBACK = 50,
};

// Callback events.
enum : std::uint32_t {
    PIPE_EVENT_OPENED = 0,
    PIPE_EVENT_MESSAGE = 1,
    PIPE_EVENT_CLOSED = 2,
};

inline constexpr std::uint32_t PIPE_RING_SIZE = 5000;

struct PipeChannel;
using PipeCallback = std::uint32_t (*)(PipeChannel* channel, std::uintptr_t context, std::uint32_t event,
                                       std::uint32_t value);

struct WorkItem;

struct PipeChannel {
    platform::OsHandle ReadHandle;
    platform::OsHandle WriteHandle;
    // Atomic: the launch gives them up on the owner's thread, and a release
    // on the reader thread (DestroyOnReader) looks at them after learning of
    // the child only through the pipes.
    std::atomic<platform::OsHandle> ChildInput;
    std::atomic<platform::OsHandle> ChildOutput;
    std::atomic<std::uint32_t> ParseState;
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
    WorkItem* QueueHead;
    WorkItem* QueueTail;
    std::atomic<std::uint32_t> StopReading;
    std::atomic<std::uint32_t> StopWriter;
    PipeCallback Callback;
    std::uintptr_t Context;
    // Set, under the WriteLock, by a creation that fails after its reader
    // thread started: the creation releases the channel, so a close from
    // one of its callbacks does nothing.
    std::uint32_t Abandoned;
};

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

// Parent side: two new pipes; the child's ends wait in ChildInput and
// ChildOutput for the launch. size 0 takes the platform's default.
PipeChannel* PipeChannelCreate(PipeCallback callback, std::uintptr_t context, std::uint32_t size,
                               std::uint32_t wantWriter);
// Child side, over this process's standard input and output.
PipeChannel* PipeChannelCreateChild(PipeCallback callback, std::uintptr_t context, std::uint32_t ignored,
                                    std::uint32_t wantWriter);
// Immediate while no callback runs; while one runs (on the reader thread or
// not), deferred: the reader thread releases the channel after the callback
// and its PIPE_EVENT_CLOSED call. The owner must not touch the channel
// afterwards.
void PipeChannelClose(PipeChannel* channel);

// One frame. Without a completion the write is synchronous and the result
// is the body bytes written; with one and a writer thread it is queued
// (result 0) and reported later.
// From any thread but the channel's reader, holding no lock that a callback
// may want: always closes at once, waiting for the reader thread to end, so
// that no callback comes after it returns.
void PipeChannelCloseAndWait(PipeChannel* channel);
// From within a callback: the reader stops after it and makes its last
// callback, releasing nothing; the owner closes the channel later.
void PipeChannelStopReading(PipeChannel* channel);

std::uint32_t PipeChannelWrite(PipeChannel* channel, const void* body, std::uint32_t length,
                               const WriteCompletion* completion);
std::uint32_t PipeChannelPing(PipeChannel* channel);

// A non-inheritable duplicate of h; h itself is closed. On failure h is
// returned unchanged, still inheritable.
platform::OsHandle DuplicateNonInheritable(platform::OsHandle h);

// Reads exactly n bytes of the current frame's body: 1 when all n were
// delivered, else 0; got tells how many were. Called from within the
// owner's PIPE_EVENT_MESSAGE callback.
int PipeChannelRead(PipeChannel* channel, void* destination, std::uint32_t n, std::uint32_t* got);

}  // namespace orvan
