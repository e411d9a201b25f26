// The channel object: its two constructors, its close, and the start and
// end of its threads.
#include <new>

#include "pipe_internal.h"

namespace orvan {

namespace detail {
std::atomic<PipeIoObserver> g_pipeIoObserver{nullptr};
}

void SetPipeIoObserver(PipeIoObserver observer) { detail::g_pipeIoObserver.store(observer, std::memory_order_relaxed); }

platform::OsHandle DuplicateNonInheritable(platform::OsHandle h) {
    platform::OsHandle dup = platform::kNoHandle;
    if (!platform::HandleDuplicateNonInheritable(h, &dup)) return h;
    platform::HandleClose(h);
    return dup;
}

namespace {
void CloseField(platform::OsHandle* h) {
    if (*h != platform::kNoHandle) {
        platform::HandleClose(*h);
        *h = platform::kNoHandle;
    }
}

void CloseField(std::atomic<platform::OsHandle>* h) {
    platform::OsHandle old = h->exchange(platform::kNoHandle, std::memory_order_acq_rel);
    if (old != platform::kNoHandle) platform::HandleClose(old);
}

void CloseChildEnds(PipeChannel* ch) {
    CloseField(&ch->ChildInput);
    CloseField(&ch->ChildOutput);
}

// Until thread has ended: a short while by itself, then with the channel's
// wake-up signalled (again and again, since on Windows a wait just about to
// begin can miss one signal). Without a wake-up, for as long as it takes.
void EndWaits(PipeChannel* ch, platform::OsHandle thread) {
    if (ch->Wake == platform::kNoHandle) {
        platform::ThreadWait(thread);
        return;
    }
    if (platform::ThreadWaitFor(thread, PIPE_CLOSE_ANSWER_MS)) return;
    do platform::PipeWakeSignal(ch->Wake);
    while (!platform::ThreadWaitFor(thread, 10));
}

// The writer thread, then its WorkEvent and QueueLock; nothing on a channel
// without one.
void StopWriterThread(PipeChannel* ch) {
    platform::OsHandle writer = ch->WriterThread.load(std::memory_order_relaxed);
    if (writer == platform::kNoHandle) return;
    ch->StopWriter.store(1, std::memory_order_release);
    platform::EventSignal(ch->WorkEvent);
    EndWaits(ch, writer);
    platform::ThreadClose(writer);
    ch->WriterThread.store(platform::kNoHandle, std::memory_order_relaxed);
    // The channel owns its queue: anything still in it goes with it.
    DrainWork(ch);
    platform::EventClose(ch->WorkEvent);
    ch->WorkEvent = platform::kNoHandle;
    platform::LockDelete(&ch->QueueLock);
}

void Release(PipeChannel* ch) {
    platform::LockDelete(&ch->WriteLock);
    platform::PipeWakeClose(ch->Wake);
    ObservePipeIo(ch, PipeIoEvent::Released, 0);
    platform::HeapFree(ch);
}

// The immediate close, also the release of a creation that fails once the
// WriteLock exists.
void CloseNow(PipeChannel* ch) {
    // On a parent-side channel whose child never started this breaks both
    // pipes, so the reader's read fails and no peer needs to answer.
    CloseChildEnds(ch);
    if (ch->ReaderThread != platform::kNoHandle) StopReader(ch);
    CloseField(&ch->ReadHandle);
    if (ch->WriteHandle != platform::kNoHandle) {
        // A writer that waits on a pipe nobody reads holds the WriteLock:
        // the wake-up ends its wait (what it wrote is lost with the close).
        if (ch->Wake != platform::kNoHandle) {
            while (!platform::LockTryEnter(&ch->WriteLock)) {
                platform::PipeWakeSignal(ch->Wake);
                platform::SleepMillis(1);
            }
        } else {
            platform::LockEnter(&ch->WriteLock);
        }
        platform::PipeFlush(ch->WriteHandle, ch->Wake);
        CloseField(&ch->WriteHandle);
        platform::LockLeave(&ch->WriteLock);
    }
    StopWriterThread(ch);
    Release(ch);
}

PipeChannel* NewChannel() {
    void* block = platform::HeapAllocZero(sizeof(PipeChannel));
    if (!block) return nullptr;
    return new (block) PipeChannel();
}

// A creation that fails after its reader thread started. The reader may be
// in its first callback; a close from there must not release the channel a
// second time.
PipeChannel* Abandon(PipeChannel* ch) {
    ch->Abandoned = 1;
    platform::LockLeave(&ch->WriteLock);
    CloseNow(ch);
    return nullptr;
}

// Both constructors, once the channel holds its handles.
PipeChannel* FinishCreate(PipeChannel* ch, PipeCallback callback, std::uintptr_t context, std::uint32_t wantWriter) {
    if (!platform::LockInit(&ch->WriteLock)) {
        CloseChildEnds(ch);
        CloseField(&ch->ReadHandle);
        CloseField(&ch->WriteHandle);
        platform::PipeWakeClose(ch->Wake);
        platform::HeapFree(ch);
        return nullptr;
    }
    // Held until the channel is complete. The reader thread runs from its
    // start, and a callback that writes or closes, or a pong it sends, waits
    // here instead of finding the channel half built or releasing it under
    // the creation's feet.
    platform::LockEnter(&ch->WriteLock);
    ch->Context = context;
    ch->Callback = callback;
    ch->BacklogBound = PIPE_BACKLOG_BOUND;
    ch->StopReading.store(0, std::memory_order_relaxed);
    platform::OsHandle reader = platform::ThreadStart(PipeReaderThread, ch);
    if (reader == platform::kNoHandle) {
        platform::LockLeave(&ch->WriteLock);
        CloseNow(ch);
        return nullptr;
    }
    ch->ReaderThread = reader;
    if (!wantWriter) {
        platform::LockLeave(&ch->WriteLock);
        return ch;
    }
    ch->StopWriter.store(0, std::memory_order_relaxed);
    ch->WorkEvent = platform::EventCreate();
    if (ch->WorkEvent == platform::kNoHandle) return Abandon(ch);
    if (!platform::LockInit(&ch->QueueLock)) {
        platform::EventClose(ch->WorkEvent);
        ch->WorkEvent = platform::kNoHandle;
        return Abandon(ch);
    }
    platform::OsHandle writer = platform::ThreadStart(PipeWriterThread, ch);
    if (writer == platform::kNoHandle) {
        platform::LockDelete(&ch->QueueLock);
        platform::EventClose(ch->WorkEvent);
        ch->WorkEvent = platform::kNoHandle;
        return Abandon(ch);
    }
    ch->WriterThread.store(writer, std::memory_order_release);
    platform::LockLeave(&ch->WriteLock);
    return ch;
}
}  // namespace

PipeChannel* PipeChannelCreate(PipeCallback callback, std::uintptr_t context, std::uint32_t size,
                               std::uint32_t wantWriter) {
    platform::OsHandle toParentRead = 0, toParentWrite = 0, toChildRead = 0, toChildWrite = 0;
    if (!platform::PipeCreate(&toParentRead, &toParentWrite, size)) return nullptr;
    if (!platform::PipeCreate(&toChildRead, &toChildWrite, size)) {
        platform::HandleClose(toParentRead);
        platform::HandleClose(toParentWrite);
        return nullptr;
    }
    PipeChannel* ch = NewChannel();
    if (!ch) {
        platform::HandleClose(toParentRead);
        platform::HandleClose(toParentWrite);
        platform::HandleClose(toChildRead);
        platform::HandleClose(toChildWrite);
        return nullptr;
    }
    // This side's ends must not reach the child, or the pipes would not
    // break when the child ends.
    ch->ReadHandle = DuplicateNonInheritable(toParentRead);
    ch->WriteHandle = DuplicateNonInheritable(toChildWrite);
    // Only this process holds these two ends, so their waits can be made
    // to end by a wake-up of the channel's own, whoever holds the others.
    ch->Wake = platform::PipeWakeCreate();
    if (ch->Wake != platform::kNoHandle) {
        platform::PipeMakeWakeable(ch->ReadHandle);
        platform::PipeMakeWakeable(ch->WriteHandle);
    }
    ch->ChildInput.store(toChildRead, std::memory_order_relaxed);
    ch->ChildOutput.store(toParentWrite, std::memory_order_relaxed);
    return FinishCreate(ch, callback, context, wantWriter);
}

PipeChannel* PipeChannelCreateOver(PipeCallback callback, std::uintptr_t context, platform::OsHandle readHandle,
                                   platform::OsHandle writeHandle, std::uint32_t wantWriter) {
    PipeChannel* ch = NewChannel();
    if (!ch) {
        platform::HandleClose(readHandle);
        platform::HandleClose(writeHandle);
        return nullptr;
    }
    ch->ReadHandle = readHandle;
    ch->WriteHandle = writeHandle;
    return FinishCreate(ch, callback, context, wantWriter);
}

PipeChannel* PipeChannelCreateChild(PipeCallback callback, std::uintptr_t context, std::uint32_t,
                                    std::uint32_t wantWriter) {
    platform::OsHandle readHandle = DuplicateNonInheritable(platform::StdInput());
    platform::OsHandle writeHandle = DuplicateNonInheritable(platform::StdOutput());
    // From here on the standard handles no longer lead to the pipes.
    platform::DetachStdHandles();
    return PipeChannelCreateOver(callback, context, readHandle, writeHandle, wantWriter);
}

bool PipeChannelLaunchChild(PipeChannel* ch, const char* path, const char* commandLine, platform::OsHandle* process) {
    if (process) *process = platform::kNoHandle;
    // Taken, not read: from here on no close can see them, and this call
    // closes each once.
    platform::OsHandle input = ch->ChildInput.exchange(platform::kNoHandle, std::memory_order_acq_rel);
    platform::OsHandle output = ch->ChildOutput.exchange(platform::kNoHandle, std::memory_order_acq_rel);
    bool started = path && path[0] && input != platform::kNoHandle && output != platform::kNoHandle &&
                   platform::ProcessLaunch(path, commandLine, input, output, output, process);
    // The child holds its own copies now: ours must go, so that the pipes
    // break when the child ends.
    if (input != platform::kNoHandle) platform::HandleClose(input);
    if (output != platform::kNoHandle) platform::HandleClose(output);
    return started;
}

void PipeChannelClose(PipeChannel* ch) {
    if (!ch) return;
    // Outside a callback the close is immediate. Should the reader enter a
    // callback right after this look, that is harmless: the immediate close
    // waits for the reader, which releases nothing unless it found the mark
    // below. Taking no lock here matters: a writer blocked in a flush may
    // hold the WriteLock until this close has closed ReadHandle.
    if (ch->CloseState.load(std::memory_order_acquire) == CLOSE_IN_CALLBACK) {
        // The WriteLock is held from before the mark to the last touch of
        // the channel; DestroyOnReader takes it before it releases anything.
        platform::LockEnter(&ch->WriteLock);
        if (ch->Abandoned) {
            // A callback of a creation that failed: the creation releases it.
            platform::LockLeave(&ch->WriteLock);
            return;
        }
        // The other half of the handshake in RunCallback: the mark can only
        // be set while the reader has not yet left its callback, and the
        // reader then learns of it as it leaves.
        std::uint32_t inCallback = CLOSE_IN_CALLBACK;
        if (ch->CloseState.compare_exchange_strong(inCallback, CLOSE_PENDING, std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
            ch->DestroyOnExit.store(1, std::memory_order_release);
            ch->StopReading.store(1, std::memory_order_release);
            SendCloseRequest(ch);
            platform::LockLeave(&ch->WriteLock);
            return;
        }
        platform::LockLeave(&ch->WriteLock);  // the callback ended meanwhile
    }
    CloseNow(ch);
}

void PipeChannelCloseAndWait(PipeChannel* ch) {
    if (ch) CloseNow(ch);
}

void PipeChannelStopReading(PipeChannel* ch) {
    platform::LockEnter(&ch->WriteLock);
    ch->StopReading.store(1, std::memory_order_release);
    SendCloseRequest(ch);
    platform::LockLeave(&ch->WriteLock);
}

void StopReader(PipeChannel* ch) {
    ch->StopReading.store(1, std::memory_order_release);
    // The peer's answer ends the read that the reader is waiting in; the
    // wake-up ends it when no answer can come.
    SendCloseRequest(ch);
    EndWaits(ch, ch->ReaderThread);
    platform::ThreadClose(ch->ReaderThread);
    ch->ReaderThread = platform::kNoHandle;
}

void DestroyOnReader(PipeChannel* ch) {
    // Child ends first, without the lock: on a channel whose child never
    // started, the writer thread may hold the WriteLock in a flush that
    // waits for someone to read the child's input, which only this ends.
    CloseChildEnds(ch);
    // A write in progress on another thread, or the close that marked the
    // channel, ends first.
    platform::LockEnter(&ch->WriteLock);
    platform::LockLeave(&ch->WriteLock);
    SendCloseAck(ch);
    platform::ThreadClose(ch->ReaderThread);  // this thread's own handle
    ch->ReaderThread = platform::kNoHandle;
    CloseField(&ch->ReadHandle);
    platform::LockEnter(&ch->WriteLock);
    CloseField(&ch->WriteHandle);
    platform::LockLeave(&ch->WriteLock);
    StopWriterThread(ch);
    Release(ch);
}

}  // namespace orvan
