// The receiving side of a channel: the reader thread, the ring, the parser
// and the reads of a frame's body. Only the reader thread (and the callbacks
// it runs) touches the ring, BodyLeft and RingCount, so none of it is locked.
#include <cstring>

#include "pipe_internal.h"
#include "protocol/byte_order.h"

namespace orvan {

namespace {
std::uint32_t Advance(std::uint32_t index, std::uint32_t n) {
    index += n;
    if (index >= PIPE_RING_SIZE) index -= PIPE_RING_SIZE;
    return index;
}

void Stop(PipeChannel* ch) { ch->StopReading.store(1, std::memory_order_release); }

// The channel whose message callback runs on this thread, and whether that
// callback handed the reading over (PipeChannelHandOverReading).
thread_local PipeChannel* t_inMessage = nullptr;
thread_local bool t_handedOver = false;

// One callback, with ParseState at PARSE_IN_CALLBACK and CloseState at
// CLOSE_IN_CALLBACK. The exchange at its end is one half of the close
// handshake (see PipeChannelClose): finding CLOSE_PENDING there means a
// close took effect during the callback, and this thread now owns the
// release.
// False when the callback handed the reading over: the other thread owns
// the receive state now, and the handshake was done by the hand-over.
bool RunCallback(PipeChannel* ch, std::uint32_t event, std::uint32_t value) {
    ch->ParseState = PARSE_IN_CALLBACK;
    ch->CloseState.store(CLOSE_IN_CALLBACK, std::memory_order_release);
    if (ch->Callback) ch->Callback(ch, ch->Context, event, value);
    if (t_handedOver) {
        t_handedOver = false;
        return false;
    }
    if (ch->CloseState.exchange(CLOSE_NONE, std::memory_order_acq_rel) == CLOSE_PENDING) {
        ch->DestroyOnExit.store(1, std::memory_order_release);
        Stop(ch);
    }
    ch->ParseState = PARSE_TYPE;
    return true;
}

void SetState(PipeChannel* ch, std::uint32_t state) { ch->ParseState = state; }
std::uint32_t State(const PipeChannel* ch) { return ch->ParseState; }

void Drop(PipeChannel* ch, std::uint32_t n) {
    ch->RingRead = Advance(ch->RingRead, n);
    ch->RingCount -= n;
}

// The pings held from RingRead on, at least one.
std::uint32_t PingRun(const PipeChannel* ch) {
    std::uint32_t n = 0;
    std::uint32_t at = ch->RingRead;
    while (n < ch->RingCount && ch->Ring[at] == PIPE_PING) {
        ++n;
        at = Advance(at, 1);
    }
    return n;
}
}  // namespace

std::uint32_t RingFreeSpan(const PipeChannel* ch) {
    if (ch->RingCount == PIPE_RING_SIZE) return 0;
    if (ch->RingWrite < ch->RingRead) return ch->RingRead - ch->RingWrite;
    return PIPE_RING_SIZE - ch->RingWrite;
}

// All or nothing: n bytes from the ring, or none.
int RingTake(PipeChannel* ch, void* destination, std::uint32_t n) {
    if (ch->RingCount == 0 || ch->RingCount < n) return 0;
    auto* dst = static_cast<std::uint8_t*>(destination);
    std::uint32_t first = PIPE_RING_SIZE - ch->RingRead;
    if (first >= n) {
        std::memcpy(dst, ch->Ring + ch->RingRead, n);
    } else {
        std::memcpy(dst, ch->Ring + ch->RingRead, first);
        std::memcpy(dst + first, ch->Ring, n - first);
    }
    Drop(ch, n);
    return 1;
}

int ParseFrameByte(PipeChannel* ch) {
    while (ch->RingCount > 0) {
        switch (ch->Ring[ch->RingRead]) {
        case PIPE_FRAME:
            Drop(ch, 1);
            SetState(ch, PARSE_LENGTH);
            return 0;
        case PIPE_PONG:
            Drop(ch, 1);
            ch->PongsReceived.fetch_add(1, std::memory_order_relaxed);
            break;
        case PIPE_PING: {
            // A run of pings is answered at once: one count for the writer.
            std::uint32_t run = PingRun(ch);
            SendPongs(ch, run);
            Drop(ch, run);
            break;
        }
        case PIPE_CLOSE_ACK:
            Drop(ch, 1);
            Stop(ch);
            return 1;
        case PIPE_CLOSE_REQ:
            SendCloseAck(ch);
            Drop(ch, 1);
            Stop(ch);
            return 1;
        default:
            // The byte stays; PARSE_ERROR drops it with everything after.
            SetState(ch, PARSE_ERROR);
            return 0;
        }
    }
    return 0;
}

bool DeliverMessage(PipeChannel* ch) {
    t_inMessage = ch;
    const bool kept = RunCallback(ch, PIPE_EVENT_MESSAGE, ch->BodyLeft);
    t_inMessage = nullptr;
    if (!kept) return false;
    if (ch->BodyLeft == 0) return true;
    // Whatever the callback left unread is skipped: first what the ring
    // holds, then the rest straight from the pipe.
    std::uint32_t k = ch->RingCount < ch->BodyLeft ? ch->RingCount : ch->BodyLeft;
    Drop(ch, k);
    ch->BodyLeft -= k;
    std::uint8_t scratch[PIPE_SKIP_SIZE];
    while (ch->BodyLeft > 0) {
        std::uint32_t want = ch->BodyLeft < PIPE_SKIP_SIZE ? ch->BodyLeft : PIPE_SKIP_SIZE;
        std::uint32_t got = 0;
        if (!platform::PipeRead(ch->ReadHandle, scratch, want, &got, ch->Wake)) break;
        ch->BodyLeft -= got;
    }
    ch->BodyLeft = 0;
    return true;
}

bool ParseReceived(PipeChannel* ch) {
    for (;;) {
        switch (State(ch)) {
        case PARSE_TYPE:
            if (ch->RingCount == 0) return true;
            if (ParseFrameByte(ch) == 1) return true;
            break;
        case PARSE_LENGTH: {
            std::uint8_t length[4];
            if (!RingTake(ch, length, 4)) return true;  // wait for the next read
            ch->BodyLeft = LoadU32(length);
            SetState(ch, PARSE_BODY);
            break;
        }
        case PARSE_BODY:
            if (!DeliverMessage(ch)) return false;
            // Units that came in the same read as the message's end are
            // parsed now. Left for the next read they would wait until
            // the peer writes again, which on a pipe whose flush does not
            // wait for the reader may be never.
            if (ch->StopReading.load(std::memory_order_acquire) != 0) return true;
            break;
        case PARSE_ERROR:
            ch->RingRead = 0;
            ch->RingWrite = 0;
            ch->RingCount = 0;
            return true;
        default: return true;
        }
    }
}

namespace {
// One read of the free span into the ring; false when the loop must end.
bool ReadIntoRing(PipeChannel* ch) {
    std::uint32_t n = RingFreeSpan(ch);
    if (n == 0) {
        Stop(ch);
        return false;
    }
    std::uint32_t got = 0;
    if (!platform::PipeRead(ch->ReadHandle, ch->Ring + ch->RingWrite, n, &got, ch->Wake)) {
        Stop(ch);  // the peer's end is closed: the normal end of a channel
        return false;
    }
    ch->RingCount += got;
    ch->RingWrite = Advance(ch->RingWrite, got);
    return true;
}
}  // namespace

bool ReaderStep(PipeChannel* ch) {
    if (!ReadIntoRing(ch)) return false;
    ParseReceived(ch);
    return true;
}

namespace {
bool Stopped(const PipeChannel* ch) { return ch->StopReading.load(std::memory_order_acquire) != 0; }
bool MyTurn(const PipeChannel* ch, std::uint32_t me) { return ch->Baton.load(std::memory_order_acquire) == me; }

// Until it is this thread's turn to read (true) or the reading has ended.
bool AwaitTurn(PipeChannel* ch, std::uint32_t me) {
    while (!MyTurn(ch, me) && ch->ReadingEnded.load(std::memory_order_acquire) == 0)
        platform::EventWait(ch->TurnEvent[me]);
    return ch->ReadingEnded.load(std::memory_order_acquire) == 0;
}

// One thread's share of the reading, until it stops. A turn that begins
// after a hand-over first parses what the ring holds: units that came in
// the same read as the message the last turn ended in. That holds also for
// a turn that came back while this thread's callback still ran.
void ReadTurns(PipeChannel* ch, std::uint32_t me) {
    bool mine = me == 0;
    for (;;) {
        if (!mine) {
            if (!AwaitTurn(ch, me)) return;
            mine = ParseReceived(ch);
            if (!mine) continue;
        }
        if (Stopped(ch)) return;
        if (!ReadIntoRing(ch)) return;
        mine = ParseReceived(ch);
    }
}

// The owner hears once, from the first thread whose reading ended.
void TellReadingEnded(PipeChannel* ch) {
    if (ch->TellEnd.load(std::memory_order_acquire) == 0) return;
    if (ch->EndTold.exchange(1, std::memory_order_acq_rel) != 0) return;
    if (ch->Callback) ch->Callback(ch, ch->Context, PIPE_EVENT_READING_ENDED, 0);
}

// The thread that stopped tells the other, whether it waits for its turn
// or still answers a message it took.
void EndTurns(PipeChannel* ch) {
    if (ch->SecondReader == platform::kNoHandle) return;
    ch->ReadingEnded.store(1, std::memory_order_release);
    platform::EventSignal(ch->TurnEvent[0]);
    platform::EventSignal(ch->TurnEvent[1]);
}

std::uint32_t SecondReaderThread(void* arg) {
    auto* ch = static_cast<PipeChannel*>(arg);
    ReadTurns(ch, 1);
    TellReadingEnded(ch);
    EndTurns(ch);
    return 0;
}

// On the reader thread, before its last callback: the second thread has
// ended, and nothing of the hand-over is left.
void JoinSecondReader(PipeChannel* ch) {
    if (ch->SecondReader == platform::kNoHandle) return;
    EndTurns(ch);
    platform::ThreadWait(ch->SecondReader);
    platform::ThreadClose(ch->SecondReader);
    ch->SecondReader = platform::kNoHandle;
    for (platform::OsHandle& e : ch->TurnEvent) {
        platform::EventClose(e);
        e = platform::kNoHandle;
    }
}

bool StartSecondReader(PipeChannel* ch) {
    for (platform::OsHandle& e : ch->TurnEvent) e = platform::EventCreate();
    if (ch->TurnEvent[0] != platform::kNoHandle && ch->TurnEvent[1] != platform::kNoHandle) {
        ch->SecondReader = platform::ThreadStart(SecondReaderThread, ch);
        if (ch->SecondReader != platform::kNoHandle) return true;
    }
    for (platform::OsHandle& e : ch->TurnEvent) {
        platform::EventClose(e);
        e = platform::kNoHandle;
    }
    return false;
}
}  // namespace

void PipeChannelTellReadingEnded(PipeChannel* ch) { ch->TellEnd.store(1, std::memory_order_release); }

bool PipeChannelHandOverReading(PipeChannel* ch) {
    if (t_inMessage != ch || t_handedOver || ch->BodyLeft != 0) return false;
    // Only the reader thread can be the first to hand over: it makes the
    // second thread, which then waits for its turn.
    if (ch->SecondReader == platform::kNoHandle && !StartSecondReader(ch)) return false;
    // The handshake's end, early: from here on this callback is no callback
    // for a close. One that took effect already keeps the reading here.
    std::uint32_t inCallback = CLOSE_IN_CALLBACK;
    if (!ch->CloseState.compare_exchange_strong(inCallback, CLOSE_NONE, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
        return false;
    ch->ParseState = PARSE_TYPE;
    t_handedOver = true;
    const std::uint32_t other = 1 - ch->Baton.load(std::memory_order_relaxed);
    ch->Baton.store(other, std::memory_order_release);  // the last touch of the receive state
    platform::EventSignal(ch->TurnEvent[other]);
    return true;
}

std::uint32_t PipeReaderThread(void* arg) {
    auto* ch = static_cast<PipeChannel*>(arg);
    RunCallback(ch, PIPE_EVENT_OPENED, 0);
    ReadTurns(ch, 0);
    TellReadingEnded(ch);
    JoinSecondReader(ch);
    RunCallback(ch, PIPE_EVENT_CLOSED, 0);
    // Only ever set together with the close's mark that RunCallback found,
    // so this thread alone releases the channel.
    if (ch->DestroyOnExit.load(std::memory_order_acquire) != 0) DestroyOnReader(ch);
    return 0;
}

int PipeChannelRead(PipeChannel* ch, void* destination, std::uint32_t n, std::uint32_t* got) {
    *got = 0;
    if (n > ch->BodyLeft) return 0;
    std::uint32_t k = ch->RingCount < n ? ch->RingCount : n;
    ch->BodyLeft -= k;
    if (k > 0) RingTake(ch, destination, k);
    *got = k;
    if (k == n) return 1;
    // What lies beyond the ring goes straight from the pipe to the caller.
    auto* dst = static_cast<std::uint8_t*>(destination);
    while (*got < n) {
        std::uint32_t r = 0;
        if (!platform::PipeRead(ch->ReadHandle, dst + *got, n - *got, &r, ch->Wake)) return 0;
        ch->BodyLeft -= r;
        *got += r;
    }
    return 1;
}

int PipeChannelReadSome(PipeChannel* ch, void* destination, std::uint32_t n, std::uint32_t* got) {
    *got = 0;
    if (n > ch->BodyLeft) n = ch->BodyLeft;
    if (n == 0) return 0;
    if (ch->RingCount > 0) {
        const std::uint32_t k = ch->RingCount < n ? ch->RingCount : n;
        RingTake(ch, destination, k);
        ch->BodyLeft -= k;
        *got = k;
        return 1;
    }
    std::uint32_t r = 0;
    if (!platform::PipeRead(ch->ReadHandle, destination, n, &r, ch->Wake) || r == 0) return 0;
    ch->BodyLeft -= r;
    *got = r;
    return 1;
}

}  // namespace orvan
