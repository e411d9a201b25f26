// The sending side of a channel: frames and control bytes, written whole
// under the WriteLock, either at once or by the writer thread. What waits
// for the writer thread is one queue of frames, each with the control bytes
// that were pending before it, and the counts of control bytes pending
// behind the last one.
#include <cstdint>
#include <cstring>
#include <new>

#include "pipe_internal.h"
#include "protocol/byte_order.h"

namespace orvan {

namespace {
constexpr std::uint32_t kFrameHeadSize = 5;
constexpr std::uint32_t kControlChunk = 4096;

bool HasWriter(const PipeChannel* ch) {
    // Acquire: a writer thread seen here comes with its WorkEvent and
    // QueueLock, which the creation set up before it stored the thread.
    return ch->WriterThread.load(std::memory_order_acquire) != platform::kNoHandle;
}

// The WriteLock is held. After a close WriteHandle is none and every write
// fails, as one to a broken pipe does.
bool RawWrite(PipeChannel* ch, const void* data, std::uint32_t n, std::uint32_t* written) {
    ObservePipeIo(ch, PipeIoEvent::Write, n);
    *written = 0;
    if (ch->WriteHandle == platform::kNoHandle) return false;
    static const std::uint8_t kNothing = 0;
    return platform::PipeWrite(ch->WriteHandle, data ? data : &kNothing, n, written, ch->Wake);
}

void Flush(PipeChannel* ch) {
    ObservePipeIo(ch, PipeIoEvent::Flush, 0);
    if (ch->WriteHandle != platform::kNoHandle) platform::PipeFlush(ch->WriteHandle, ch->Wake);
}

// The frame's head and the body's first piece as one write; the WriteLock
// is held. The result counts the body bytes written.
bool RawWriteHead(PipeChannel* ch, const std::uint8_t* head, const void* body, std::uint32_t n,
                  std::uint32_t* bodyWritten) {
    ObservePipeIo(ch, PipeIoEvent::Write, kFrameHeadSize + n);
    *bodyWritten = 0;
    if (ch->WriteHandle == platform::kNoHandle) return false;
    std::uint32_t w = 0;
    const bool ok = platform::PipeWriteGather(ch->WriteHandle, head, kFrameHeadSize, body, n, &w, ch->Wake);
    *bodyWritten = w > kFrameHeadSize ? w - kFrameHeadSize : 0;
    return ok;
}

// 'f', the length, the body; the WriteLock is held. The head goes with the
// body's first piece, so that the peer wakes once for a small frame. The
// result counts the body bytes written.
std::uint32_t WriteUnit(PipeChannel* ch, const void* body, std::uint32_t length) {
    std::uint8_t head[kFrameHeadSize];
    head[0] = PIPE_FRAME;
    StoreU32(head + 1, length);
    const auto* p = static_cast<const std::uint8_t*>(body);
    const std::uint32_t first = length < PIPE_PIECE_SIZE ? length : PIPE_PIECE_SIZE;
    std::uint32_t written = 0;
    bool ok = RawWriteHead(ch, head, p, first, &written);
    Flush(ch);
    if (length <= PIPE_PIECE_SIZE) return ok ? written : 0;
    if (!ok || written < first) return written;
    // Long bodies go in pieces, each flushed, so that the peer can take
    // them straight into its owner's buffer as they come.
    while (written < length) {
        std::uint32_t piece = length - written < PIPE_PIECE_SIZE ? length - written : PIPE_PIECE_SIZE;
        std::uint32_t w = 0;
        ok = RawWrite(ch, p + written, piece, &w);
        Flush(ch);
        written += w;
        if (!ok || w == 0) break;
    }
    return written;
}

// n copies of one control byte, a chunk per write, each flushed. A failed
// write drops the rest: the peer has gone.
void WriteControlRun(PipeChannel* ch, std::uint8_t byte, std::uint64_t n) {
    if (n == 0) return;
    std::uint8_t run[kControlChunk];
    std::memset(run, byte, n < kControlChunk ? static_cast<std::size_t>(n) : kControlChunk);
    while (n > 0) {
        std::uint32_t k = n < kControlChunk ? static_cast<std::uint32_t>(n) : kControlChunk;
        std::uint32_t w = 0;
        platform::LockEnter(&ch->WriteLock);
        bool ok = RawWrite(ch, run, k, &w);
        Flush(ch);
        platform::LockLeave(&ch->WriteLock);
        if (!ok || w == 0) return;
        n -= w;
    }
}

std::uint64_t ControlBytes(const PendingControl& c) { return c.Pongs + c.Pings + c.CloseRequests + c.CloseAcks; }

std::uint64_t FrameBytes(const WorkItem* item) { return kFrameHeadSize + static_cast<std::uint64_t>(item->Size); }

// The QueueLock is held: nothing waits for the writer thread. During a
// caller's own write the writer is not woken; the write's end does that.
bool WriterIdle(const PipeChannel* ch) { return !ch->QueueHead && ControlBytes(ch->Pending) == 0 && !ch->DirectWrite; }

// The QueueLock is held.
void UpdateOver(PipeChannel* ch) {
    if (ch->Unwritten <= ch->BacklogBound) {
        ch->OverSince = 0;
    } else if (ch->OverSince == 0) {
        std::uint64_t now = platform::MonotonicMicros();
        ch->OverSince = now ? now : 1;
    }
}

void Grew(PipeChannel* ch, std::uint64_t bytes) {
    ch->Unwritten += bytes;
    UpdateOver(ch);
}

void Shrank(PipeChannel* ch, std::uint64_t bytes) {
    ch->Unwritten = bytes < ch->Unwritten ? ch->Unwritten - bytes : 0;
    UpdateOver(ch);
}

// The writer is woken only when it had nothing to do: otherwise it has not
// yet found the queue empty, and takes this addition on its way.
void Append(PipeChannel* ch, WorkItem* item) {
    platform::LockEnter(&ch->QueueLock);
    const bool idle = WriterIdle(ch);
    item->Before = ch->Pending;
    ch->Pending = PendingControl{};
    if (ch->QueueTail) {
        ch->QueueTail->Next = item;
    } else {
        ch->QueueHead = item;
    }
    ch->QueueTail = item;
    Grew(ch, FrameBytes(item));
    if (idle) platform::EventSignal(ch->WorkEvent);
    platform::LockLeave(&ch->QueueLock);
}

void AddControl(PipeChannel* ch, std::uint8_t byte, std::uint64_t n) {
    platform::LockEnter(&ch->QueueLock);
    const bool idle = WriterIdle(ch);
    PendingControl& p = ch->Pending;
    switch (byte) {
    case PIPE_PONG: p.Pongs += n; break;
    case PIPE_PING: p.Pings += n; break;
    case PIPE_CLOSE_REQ: p.CloseRequests += static_cast<std::uint32_t>(n); break;
    default: p.CloseAcks += static_cast<std::uint32_t>(n); break;
    }
    Grew(ch, n);
    if (idle) platform::EventSignal(ch->WorkEvent);
    platform::LockLeave(&ch->QueueLock);
}

// One turn of the writer thread: the first queued frame with the control
// bytes before it or, once the queue is empty, the control bytes pending.
struct Turn {
    WorkItem* item;
    PendingControl control;
};

bool TakeTurn(PipeChannel* ch, Turn* turn) {
    platform::LockEnter(&ch->QueueLock);
    WorkItem* item = ch->QueueHead;
    bool any = true;
    if (ch->DirectWrite) {
        any = false;  // woken again when it ends
    } else if (item) {
        ch->QueueHead = item->Next;
        item->Next = nullptr;
        if (!ch->QueueHead) ch->QueueTail = nullptr;
        *turn = Turn{item, item->Before};
    } else if (ControlBytes(ch->Pending) != 0) {
        *turn = Turn{nullptr, ch->Pending};
        ch->Pending = PendingControl{};
    } else {
        any = false;
    }
    platform::LockLeave(&ch->QueueLock);
    return any;
}

// What a turn held leaves the backlog once written or dropped.
void EndTurn(PipeChannel* ch, const Turn& turn) {
    platform::LockEnter(&ch->QueueLock);
    Shrank(ch, ControlBytes(turn.control) + (turn.item ? FrameBytes(turn.item) : 0));
    platform::LockLeave(&ch->QueueLock);
    platform::HeapFree(turn.item);
}

void CarryOut(PipeChannel* ch, const Turn& turn) {
    WriteControlRun(ch, PIPE_PONG, turn.control.Pongs);
    WriteControlRun(ch, PIPE_PING, turn.control.Pings);
    WriteControlRun(ch, PIPE_CLOSE_REQ, turn.control.CloseRequests);
    WriteControlRun(ch, PIPE_CLOSE_ACK, turn.control.CloseAcks);
    if (turn.item) DispatchWork(ch, turn.item);
}

bool WriterStopped(const PipeChannel* ch) { return ch->StopWriter.load(std::memory_order_acquire) != 0; }

std::uint32_t SendControl(PipeChannel* ch, std::uint8_t byte, std::uint64_t n) {
    if (HasWriter(ch)) {
        AddControl(ch, byte, n);
    } else {
        for (std::uint64_t i = 0; i < n; ++i) WriteControlByte(ch, byte);
    }
    return 0;
}
}  // namespace

std::uint32_t PipeChannelWrite(PipeChannel* ch, const void* body, std::uint32_t length,
                               const WriteCompletion* completion) {
    if (completion) {
        if (HasWriter(ch)) {
            EnqueueWork(ch, body, length, completion);
            return 0;
        }
        return WriteFrame(ch, body, length, completion);
    }
    platform::LockEnter(&ch->WriteLock);
    std::uint32_t written = WriteUnit(ch, body, length);
    platform::LockLeave(&ch->WriteLock);
    return written;
}

namespace {
WorkItem* CopyItem(const void* body, std::uint32_t length) {
    const std::uint64_t total = sizeof(WorkItem) + static_cast<std::uint64_t>(length);
    if (total > SIZE_MAX) return nullptr;
    void* block = platform::HeapAlloc(static_cast<std::size_t>(total));
    if (!block) return nullptr;
    auto* item = new (block) WorkItem{};
    auto* copy = reinterpret_cast<std::uint8_t*>(item + 1);
    if (length > 0) std::memcpy(copy, body, length);
    item->Kind = WORK_COPY;
    item->Data = copy;
    item->Size = length;
    return item;
}

// Only when nothing is queued, pending or being written: the frame would
// be the writer's next.
bool ClaimDirectWrite(PipeChannel* ch) {
    platform::LockEnter(&ch->QueueLock);
    const bool claimed = ch->Unwritten == 0 && !ch->DirectWrite;
    if (claimed) ch->DirectWrite = true;
    platform::LockLeave(&ch->QueueLock);
    return claimed;
}

// A frame the pipe could not take at once goes first in the queue: what was
// queued during the attempt came after it.
void EndDirectWrite(PipeChannel* ch, WorkItem* unwritten) {
    platform::LockEnter(&ch->QueueLock);
    ch->DirectWrite = false;
    if (unwritten) {
        unwritten->Before = PendingControl{};
        unwritten->Next = ch->QueueHead;
        ch->QueueHead = unwritten;
        if (!ch->QueueTail) ch->QueueTail = unwritten;
        Grew(ch, FrameBytes(unwritten));
    }
    if (!WriterIdle(ch)) platform::EventSignal(ch->WorkEvent);
    platform::LockLeave(&ch->QueueLock);
}

// The whole frame, once, without waiting; the WriteLock only when free.
bool WriteWithoutWait(PipeChannel* ch, const void* body, std::uint32_t length) {
    if (!platform::LockTryEnter(&ch->WriteLock)) return false;
    std::uint8_t head[kFrameHeadSize];
    head[0] = PIPE_FRAME;
    StoreU32(head + 1, length);
    // A closed channel's write fails as the writer thread's would: the
    // frame is gone either way.
    const platform::NoWaitWrite r =
        platform::PipeWriteGatherNoWait(ch->WriteHandle, head, kFrameHeadSize, body, length);
    if (r != platform::NoWaitWrite::WouldWait) {
        ObservePipeIo(ch, PipeIoEvent::Write, kFrameHeadSize + length);
        Flush(ch);
    }
    platform::LockLeave(&ch->WriteLock);
    return r != platform::NoWaitWrite::WouldWait;
}
}  // namespace

PipePostResult PipeChannelPost(PipeChannel* ch, const void* body, std::uint32_t length) {
    if (!HasWriter(ch)) return PipePostResult::NoWriter;
    WorkItem* item = CopyItem(body, length);
    if (!item) return PipePostResult::NoMemory;
    Append(ch, item);
    return PipePostResult::Queued;
}

PipePostResult PipeChannelPostNow(PipeChannel* ch, const void* body, std::uint32_t length) {
    if (!HasWriter(ch)) return PipePostResult::NoWriter;
    WorkItem* item = CopyItem(body, length);
    if (!item) return PipePostResult::NoMemory;
    if (kFrameHeadSize + static_cast<std::uint64_t>(length) > platform::kNoWaitWriteMax || !ClaimDirectWrite(ch)) {
        Append(ch, item);
        return PipePostResult::Queued;
    }
    const bool written = WriteWithoutWait(ch, item->Data, length);
    EndDirectWrite(ch, written ? nullptr : item);
    if (!written) return PipePostResult::Queued;
    platform::HeapFree(item);
    return PipePostResult::Written;
}

std::uint32_t WriteFrame(PipeChannel* ch, const void* body, std::uint32_t length, const WriteCompletion* completion) {
    platform::LockEnter(&ch->WriteLock);
    std::uint32_t written = WriteUnit(ch, body, length);
    if (completion && completion->Complete) {
        WriteReport report{completion->UserValue, body, length, written};
        completion->Complete(ch, &report);
    }
    platform::LockLeave(&ch->WriteLock);
    return written;
}

void WriteControlByte(PipeChannel* ch, std::uint8_t byte) {
    platform::LockEnter(&ch->WriteLock);
    std::uint32_t ignored = 0;
    RawWrite(ch, &byte, 1, &ignored);
    Flush(ch);
    platform::LockLeave(&ch->WriteLock);
}

void EnqueueWork(PipeChannel* ch, const void* body, std::uint32_t length, const WriteCompletion* completion) {
    auto* item = static_cast<WorkItem*>(platform::HeapAllocZero(sizeof(WorkItem)));
    if (!item) return;  // lost: the frame is never reported
    item->Kind = WORK_FRAME;
    item->Data = body;
    item->Size = length;
    if (completion) item->Completion = *completion;
    Append(ch, item);
}

void DispatchWork(PipeChannel* ch, WorkItem* item) {
    switch (item->Kind) {
    case WORK_FRAME: WriteFrame(ch, item->Data, item->Size, &item->Completion); break;
    case WORK_COPY: WriteFrame(ch, item->Data, item->Size, nullptr); break;
    default: break;
    }
}

void DrainWork(PipeChannel* ch) {
    Turn turn;
    while (TakeTurn(ch, &turn)) {
        WorkItem* item = turn.item;
        if (item && item->Kind == WORK_FRAME && item->Completion.Complete) {
            WriteReport report{item->Completion.UserValue, item->Data, item->Size, 0};
            item->Completion.Complete(ch, &report);
        }
        EndTurn(ch, turn);
    }
}

std::uint32_t PipeWriterThread(void* arg) {
    auto* ch = static_cast<PipeChannel*>(arg);
    while (!WriterStopped(ch)) {
        platform::EventWait(ch->WorkEvent);
        if (WriterStopped(ch)) break;
        // The event resets as this thread wakes; taking turns until nothing
        // is left carries out what was added meanwhile.
        bool stop = false;
        Turn turn;
        while (TakeTurn(ch, &turn)) {
            CarryOut(ch, turn);
            EndTurn(ch, turn);
            if (WriterStopped(ch)) {
                stop = true;
                break;
            }
        }
        if (stop) break;
    }
    DrainWork(ch);
    return 0;
}

PipeBacklog PipeChannelBacklog(PipeChannel* ch) {
    PipeBacklog b{0, ch->BacklogBound, 0, 0};
    if (!HasWriter(ch)) return b;
    platform::LockEnter(&ch->QueueLock);
    b.Unwritten = ch->Unwritten;
    b.Bound = ch->BacklogBound;
    b.OverSince = ch->OverSince;
    b.Over = ch->OverSince != 0;
    platform::LockLeave(&ch->QueueLock);
    return b;
}

void PipeChannelSetBacklogBound(PipeChannel* ch, std::uint64_t bound) {
    if (!HasWriter(ch)) {
        ch->BacklogBound = bound;
        return;
    }
    platform::LockEnter(&ch->QueueLock);
    ch->BacklogBound = bound;
    UpdateOver(ch);
    platform::LockLeave(&ch->QueueLock);
}

std::uint32_t PipeChannelPing(PipeChannel* ch) { return SendControl(ch, PIPE_PING, 1); }
std::uint32_t SendPong(PipeChannel* ch) { return SendControl(ch, PIPE_PONG, 1); }
std::uint32_t SendPongs(PipeChannel* ch, std::uint64_t n) { return SendControl(ch, PIPE_PONG, n); }
std::uint32_t SendCloseAck(PipeChannel* ch) { return SendControl(ch, PIPE_CLOSE_ACK, 1); }
std::uint32_t SendCloseRequest(PipeChannel* ch) { return SendControl(ch, PIPE_CLOSE_REQ, 1); }

std::uint64_t PipeChannelPongsReceived(const PipeChannel* ch) {
    return ch->PongsReceived.load(std::memory_order_relaxed);
}

}  // namespace orvan
