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

// One callback, with ParseState at PARSE_IN_CALLBACK and CloseState at
// CLOSE_IN_CALLBACK. The exchange at its end is one half of the close
// handshake (see PipeChannelClose): finding CLOSE_PENDING there means a
// close took effect during the callback, and this thread now owns the
// release.
void RunCallback(PipeChannel* ch, std::uint32_t event, std::uint32_t value) {
    ch->ParseState = PARSE_IN_CALLBACK;
    ch->CloseState.store(CLOSE_IN_CALLBACK, std::memory_order_release);
    if (ch->Callback) ch->Callback(ch, ch->Context, event, value);
    if (ch->CloseState.exchange(CLOSE_NONE, std::memory_order_acq_rel) == CLOSE_PENDING) {
        ch->DestroyOnExit.store(1, std::memory_order_release);
        Stop(ch);
    }
    ch->ParseState = PARSE_TYPE;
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

void DeliverMessage(PipeChannel* ch) {
    RunCallback(ch, PIPE_EVENT_MESSAGE, ch->BodyLeft);
    if (ch->BodyLeft == 0) return;
    // Whatever the callback left unread is skipped: first what the ring
    // holds, then the rest straight from the pipe.
    std::uint32_t k = ch->RingCount < ch->BodyLeft ? ch->RingCount : ch->BodyLeft;
    Drop(ch, k);
    ch->BodyLeft -= k;
    std::uint8_t scratch[PIPE_SKIP_SIZE];
    while (ch->BodyLeft > 0) {
        std::uint32_t want = ch->BodyLeft < PIPE_SKIP_SIZE ? ch->BodyLeft : PIPE_SKIP_SIZE;
        std::uint32_t got = 0;
        if (!platform::PipeRead(ch->ReadHandle, scratch, want, &got)) break;
        ch->BodyLeft -= got;
    }
    ch->BodyLeft = 0;
}

void ParseReceived(PipeChannel* ch) {
    for (;;) {
        switch (State(ch)) {
        case PARSE_TYPE:
            if (ch->RingCount == 0) return;
            if (ParseFrameByte(ch) == 1) return;
            break;
        case PARSE_LENGTH: {
            std::uint8_t length[4];
            if (!RingTake(ch, length, 4)) return;  // wait for the next read
            ch->BodyLeft = LoadU32(length);
            SetState(ch, PARSE_BODY);
            break;
        }
        case PARSE_BODY:
            DeliverMessage(ch);
            // Units that came in the same read as the message's end are
            // parsed now. Left for the next read they would wait until
            // the peer writes again, which on a pipe whose flush does not
            // wait for the reader may be never.
            if (ch->StopReading.load(std::memory_order_acquire) != 0) return;
            break;
        case PARSE_ERROR:
            ch->RingRead = 0;
            ch->RingWrite = 0;
            ch->RingCount = 0;
            return;
        default: return;
        }
    }
}

bool ReaderStep(PipeChannel* ch) {
    std::uint32_t n = RingFreeSpan(ch);
    if (n == 0) {
        Stop(ch);
        return false;
    }
    std::uint32_t got = 0;
    if (!platform::PipeRead(ch->ReadHandle, ch->Ring + ch->RingWrite, n, &got)) {
        Stop(ch);  // the peer's end is closed: the normal end of a channel
        return false;
    }
    ch->RingCount += got;
    ch->RingWrite = Advance(ch->RingWrite, got);
    ParseReceived(ch);
    return true;
}

std::uint32_t PipeReaderThread(void* arg) {
    auto* ch = static_cast<PipeChannel*>(arg);
    RunCallback(ch, PIPE_EVENT_OPENED, 0);
    while (ch->StopReading.load(std::memory_order_acquire) == 0) {
        if (!ReaderStep(ch)) break;
    }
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
        if (!platform::PipeRead(ch->ReadHandle, dst + *got, n - *got, &r)) return 0;
        ch->BodyLeft -= r;
        *got += r;
    }
    return 1;
}

}  // namespace orvan
