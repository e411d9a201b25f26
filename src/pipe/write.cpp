// The sending side of a channel: frames and control bytes, written whole
// under the WriteLock, either at once or by the writer thread.
#include "pipe_internal.h"
#include "protocol/byte_order.h"

namespace orvan {

namespace {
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
    return platform::PipeWrite(ch->WriteHandle, data ? data : &kNothing, n, written);
}

void Flush(PipeChannel* ch) {
    ObservePipeIo(ch, PipeIoEvent::Flush, 0);
    if (ch->WriteHandle != platform::kNoHandle) platform::PipeFlush(ch->WriteHandle);
}

// 'f', the length, the body; the WriteLock is held. The result counts the
// body bytes written.
std::uint32_t WriteUnit(PipeChannel* ch, const void* body, std::uint32_t length) {
    std::uint32_t ignored = 0;
    const std::uint8_t type = PIPE_FRAME;
    std::uint8_t size[4];
    StoreU32(size, length);
    RawWrite(ch, &type, 1, &ignored);
    RawWrite(ch, size, 4, &ignored);
    const auto* p = static_cast<const std::uint8_t*>(body);
    if (length <= PIPE_PIECE_SIZE) {
        std::uint32_t written = 0;
        bool ok = RawWrite(ch, p, length, &written);
        Flush(ch);
        return ok ? written : 0;
    }
    // Long bodies go in pieces, each flushed, so that the peer can take
    // them straight into its owner's buffer as they come.
    std::uint32_t written = 0;
    while (written < length) {
        std::uint32_t piece = length - written < PIPE_PIECE_SIZE ? length - written : PIPE_PIECE_SIZE;
        std::uint32_t w = 0;
        bool ok = RawWrite(ch, p + written, piece, &w);
        Flush(ch);
        written += w;
        if (!ok || w == 0) break;
    }
    return written;
}

WorkItem* TakeFirst(PipeChannel* ch) {
    platform::LockEnter(&ch->QueueLock);
    WorkItem* item = ch->QueueHead;
    if (item) {
        ch->QueueHead = item->Next;
        item->Next = nullptr;
        if (!ch->QueueHead) ch->QueueTail = nullptr;
    }
    platform::LockLeave(&ch->QueueLock);
    return item;
}

bool WriterStopped(const PipeChannel* ch) { return ch->StopWriter.load(std::memory_order_acquire) != 0; }

std::uint32_t SendControl(PipeChannel* ch, std::uint32_t kind, std::uint8_t byte) {
    if (HasWriter(ch)) {
        EnqueueWork(ch, kind, nullptr, 0, nullptr);
    } else {
        WriteControlByte(ch, byte);
    }
    return 0;
}
}  // namespace

std::uint32_t PipeChannelWrite(PipeChannel* ch, const void* body, std::uint32_t length,
                               const WriteCompletion* completion) {
    if (completion) {
        if (HasWriter(ch)) {
            EnqueueWork(ch, WORK_FRAME, body, length, completion);
            return 0;
        }
        return WriteFrame(ch, body, length, completion);
    }
    platform::LockEnter(&ch->WriteLock);
    std::uint32_t written = WriteUnit(ch, body, length);
    platform::LockLeave(&ch->WriteLock);
    return written;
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

void EnqueueWork(PipeChannel* ch, std::uint32_t kind, const void* body, std::uint32_t length,
                 const WriteCompletion* completion) {
    auto* item = static_cast<WorkItem*>(platform::HeapAllocZero(sizeof(WorkItem)));
    if (!item) return;  // lost: a frame is never reported, a byte never sent
    item->Kind = kind;
    item->Data = body;
    item->Size = length;
    if (completion) item->Completion = *completion;
    platform::LockEnter(&ch->QueueLock);
    if (ch->QueueTail) {
        ch->QueueTail->Next = item;
    } else {
        ch->QueueHead = item;
    }
    ch->QueueTail = item;
    platform::EventSignal(ch->WorkEvent);
    platform::LockLeave(&ch->QueueLock);
}

void DispatchWork(PipeChannel* ch, WorkItem* item) {
    switch (item->Kind) {
    case WORK_FRAME: WriteFrame(ch, item->Data, item->Size, &item->Completion); break;
    case WORK_CLOSE_ACK: WriteControlByte(ch, PIPE_CLOSE_ACK); break;
    case WORK_PONG: WriteControlByte(ch, PIPE_PONG); break;
    case WORK_PING: WriteControlByte(ch, PIPE_PING); break;
    case WORK_CLOSE_REQ: WriteControlByte(ch, PIPE_CLOSE_REQ); break;
    default: break;
    }
}

void DrainWork(PipeChannel* ch) {
    while (WorkItem* item = TakeFirst(ch)) {
        if (item->Kind == WORK_FRAME && item->Completion.Complete) {
            WriteReport report{item->Completion.UserValue, item->Data, item->Size, 0};
            item->Completion.Complete(ch, &report);
        }
        platform::HeapFree(item);
    }
}

std::uint32_t PipeWriterThread(void* arg) {
    auto* ch = static_cast<PipeChannel*>(arg);
    while (!WriterStopped(ch)) {
        platform::EventWait(ch->WorkEvent);
        if (WriterStopped(ch)) break;
        // The event resets as this thread wakes; emptying the queue on each
        // wake-up carries out what was appended meanwhile.
        bool stop = false;
        while (WorkItem* item = TakeFirst(ch)) {
            DispatchWork(ch, item);
            platform::HeapFree(item);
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

std::uint32_t PipeChannelPing(PipeChannel* ch) { return SendControl(ch, WORK_PING, PIPE_PING); }
std::uint32_t SendPong(PipeChannel* ch) { return SendControl(ch, WORK_PONG, PIPE_PONG); }
std::uint32_t SendCloseAck(PipeChannel* ch) { return SendControl(ch, WORK_CLOSE_ACK, PIPE_CLOSE_ACK); }
std::uint32_t SendCloseRequest(PipeChannel* ch) { return SendControl(ch, WORK_CLOSE_REQ, PIPE_CLOSE_REQ); }

}  // namespace orvan
