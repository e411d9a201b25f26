// Inside the pipe channel library: the work queue, the parser's and the
// writer's steps, and the close machinery. Tests drive these directly.
#pragma once

#include <atomic>
#include <cstdint>

#include "pipe_channel.h"

namespace orvan {

// A close that wins the race against the end of a callback turns
// PARSE_IN_CALLBACK into this; the reader then releases the channel.
inline constexpr std::uint32_t PARSE_CLOSE_PENDING = 51;

inline constexpr std::uint32_t PIPE_PIECE_SIZE = 0x100000;
inline constexpr std::uint32_t PIPE_SKIP_SIZE = 1000;

enum : std::uint32_t {
    WORK_FRAME = 0,
    WORK_CLOSE_ACK = 1,
    WORK_PONG = 2,
    WORK_PING = 3,
    WORK_CLOSE_REQ = 4,
};

struct WorkItem {
    std::uint32_t Kind;
    const void* Data;
    std::uint32_t Size;
    WriteCompletion Completion;
    WorkItem* Next;
};

// ---------------------------------------------------------------- receiving
std::uint32_t PipeReaderThread(void* channel);
// One pass of the read loop: one read of the free span, then the parser.
// False when the loop must end (StopReading is then set).
bool ReaderStep(PipeChannel* channel);
void ParseReceived(PipeChannel* channel);
int ParseFrameByte(PipeChannel* channel);
void DeliverMessage(PipeChannel* channel);
int RingTake(PipeChannel* channel, void* destination, std::uint32_t n);
std::uint32_t RingFreeSpan(const PipeChannel* channel);

// ---------------------------------------------------------------- writing
std::uint32_t PipeWriterThread(void* channel);
std::uint32_t WriteFrame(PipeChannel* channel, const void* body, std::uint32_t length,
                         const WriteCompletion* completion);
void WriteControlByte(PipeChannel* channel, std::uint8_t byte);
void EnqueueWork(PipeChannel* channel, std::uint32_t kind, const void* body, std::uint32_t length,
                 const WriteCompletion* completion);
void DispatchWork(PipeChannel* channel, WorkItem* item);
// Reports every queued frame with Written 0 and drops every control item.
void DrainWork(PipeChannel* channel);
std::uint32_t SendPong(PipeChannel* channel);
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
