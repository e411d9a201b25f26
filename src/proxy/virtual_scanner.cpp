/*
 * Answers TWAIN requests for one generated-page source, with every answer built in a freshly
 * allocated message. Handle picks a handler by data group and data type; the handler returns the
 * message and sets a return and condition code, which Handle then stamps in together with the
 * resulting state. The handlers share state_, and most of them refuse a request that comes in the
 * wrong state. A full run opens the source manager, opens the source, enables it, sends the ready
 * notification, transfers and ends each page, then disables and closes in reverse order.
 */
#include "virtual_scanner.h"

#include <cstring>

#include "protocol/twain_data.h"

namespace orvan::refproxy {

using namespace twain;

namespace {

// Reported when the current page settings give a DIB size of 0.
constexpr std::uint16_t TWCC_BUMMER = 1;

// An answer of size bytes to req: its Subchannel, SeqNum and triplet, the
// rest 0 until the handler fills it.
Bytes NewAnswer(const std::uint8_t* req, std::uint32_t size, bool zeroed = true) {
    // With zeroed false, the caller has to write every byte after the header itself. The codes and
    // state written here are provisional, since Handle overwrites them once the handler is done.
    Bytes a = Bytes::Allocate(size, zeroed);
    if (!a.empty())
        WriteTwainHeader(a.data(), size, PayloadSubchannel(req), PayloadSeqNum(req), PA_RESPONSE, PayloadDG(req),
                         PayloadDAT(req), PayloadMSG(req), TWRC_SUCCESS, TWCC_SUCCESS, 0);
    return a;
}

// Only sets the codes. The handler still returns its full-size message, unlike an empty return,
// which makes Handle answer with the header alone.
void Fail(std::uint16_t* rc, std::uint16_t* cc, std::uint16_t condition) {
    *rc = TWRC_FAILURE;
    *cc = condition;
}

// The u32 at offset off, or 0 when the request ends before it.
std::uint32_t OptionalU32(const std::uint8_t* req, std::uint32_t len, std::size_t off) {
    return len >= off + 4 ? LoadU32(req + off) : 0;
}

}  // namespace

VirtualScanner::VirtualScanner(std::uint32_t defaultSeed) : caps_(defaultSeed) {}

// Derived afresh from the capabilities on each call. ImageInfo and NativeTransfer still agree on a
// page, because capabilities can change only in STATE_DS_OPEN and page_ moves only when a transfer
// is ended.
PageSpec VirtualScanner::CurrentPage() const {
    PageSpec s;
    s.xDpi = caps_.XResolution();
    s.yDpi = caps_.YResolution();
    s.width = PixelsAcross(caps_.PhysicalWidth(), s.xDpi);
    s.height = PixelsAcross(caps_.PhysicalHeight(), s.yDpi);
    s.bitsPerPixel = caps_.BitsPerPixel();
    s.seed = caps_.Seed();
    s.page = page_;
    return s;
}

void VirtualScanner::TakeCapabilityMessage(const std::uint8_t* message, std::uint32_t length) {
    // A short message is dropped whole: the stored sets keep their old value and the counter does
    // not move. Parent reports both.
    if (length < PA_CAPABILITY_SIZE) return;
    std::memcpy(bindCaps_, message + OFF_CAP_COMMITTED, sizeof bindCaps_);
    ++capabilityMessages_;
}

Reply VirtualScanner::Handle(const std::uint8_t* req, std::uint32_t len) {
    Reply reply;
    // Each case below resets cc to success before its handler runs, so that an empty result can be
    // told apart: BADPROTOCOL means an unknown triplet, success means that an allocation failed.
    std::uint16_t rc = TWRC_SUCCESS, cc = TWCC_BADPROTOCOL;  // unknown until a handler takes it
    const std::uint32_t dg = PayloadDG(req), dat = PayloadDAT(req);
    Bytes a;
    if (dg == DG_CONTROL) {
        switch (dat) {
        case DAT_PARENT:
            cc = TWCC_SUCCESS;
            a = Parent(req, len, &rc, &cc);
            break;
        case DAT_IDENTITY:
            cc = TWCC_SUCCESS;
            a = Identity(req, len, &rc, &cc);
            break;
        case DAT_CAPABILITY:
            cc = TWCC_SUCCESS;
            a = Capability(req, len, &rc, &cc);
            break;
        case DAT_USERINTERFACE:
            cc = TWCC_SUCCESS;
            a = UserInterface(req, len, &rc, &cc, &reply.xferReady);
            break;
        case DAT_PENDINGXFERS:
            cc = TWCC_SUCCESS;
            a = PendingXfers(req, len, &rc, &cc);
            break;
        case DAT_STATUS:
            cc = TWCC_SUCCESS;
            a = Status(req, len, &rc, &cc);
            break;
        default: break;
        }
    } else if (dg == DG_IMAGE) {
        switch (dat) {
        case DAT_IMAGEINFO:
            cc = TWCC_SUCCESS;
            a = ImageInfo(req, len, &rc, &cc);
            break;
        case DAT_IMAGENATIVEXFER:
            cc = TWCC_SUCCESS;
            a = NativeTransfer(req, len, &rc, &cc);
            break;
        default: break;
        }
    }
    if (a.empty()) {
        // Unknown triplet (the handlers leave BADPROTOCOL for a message they
        // lack), or no memory for the answer: the header alone.
        rc = TWRC_FAILURE;
        // A condition that the handler has already set is kept. Handlers allocate before they
        // change the state, so a request that fails here for lack of memory has not moved the
        // session.
        if (cc == TWCC_SUCCESS) cc = TWCC_LOWMEMORY;
        a = NewAnswer(req, TWAIN_HEADER_SIZE);
        if (a.empty()) return reply;
    }
    // Written last because handlers change the codes and state_ after the header was made. The
    // state sent is therefore the one after the request.
    StoreU16(a.data() + OFF_RETURN_CODE, rc);
    StoreU16(a.data() + OFF_CONDITION_CODE, cc);
    StoreU16(a.data() + OFF_STATE, state_);
    // Status requests leave the stored condition alone, so asking twice gives the same answer.
    if (!(dg == DG_CONTROL && dat == DAT_STATUS)) lastCondition_ = cc;
    reply.message = std::move(a);
    return reply;
}

Bytes VirtualScanner::Parent(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc) {
    const std::uint32_t msg = PayloadMSG(req);
    if (msg != MSG_OPENDSM && msg != MSG_CLOSEDSM) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, PARENT_ANSWER_SIZE);
    if (a.empty()) return a;
    if (msg == MSG_OPENDSM) {
        // Every open the driver forwards for this Subchannel counts, and
        // needs its own close.
        if (openCount_ == 0) state_ = STATE_DSM_OPEN;
        // The final close is refused while a source is open. With two opens and an open source,
        // the first close succeeds and leaves a count of 1; the second gets SEQERROR until
        // MSG_CLOSEDS has brought the state back to STATE_DSM_OPEN.
        ++openCount_;
    } else if (openCount_ == 0 || (openCount_ == 1 && state_ > STATE_DSM_OPEN)) {
        Fail(rc, cc, TWCC_SEQERROR);
    } else if (--openCount_ == 0) {
        state_ = STATE_DSM_LOADED;
    }
    std::uint8_t* m = a.data();
    StoreU32(m + OFF_PARENT_WINDOW, OptionalU32(req, len, OFF_PARENT_WINDOW));
    StoreU32(m + OFF_PARENT_CAP_COUNT, capabilityMessages_);
    std::memcpy(m + OFF_PARENT_CAPS, bindCaps_, sizeof bindCaps_);
    return a;
}

void VirtualScanner::WriteSourceIdentity(std::uint8_t* m, std::uint32_t id) const {
    StoreU32(m + OFF_ID_ID, id);
    StoreU16(m + OFF_ID_VERSION_MAJOR, 1);
    StoreU16(m + OFF_ID_VERSION_MINOR, 0);
    StoreU16(m + OFF_ID_PROTOCOL_MAJOR, 2);
    StoreU16(m + OFF_ID_PROTOCOL_MINOR, 4);
    StoreU32(m + OFF_ID_GROUPS, std::uint32_t{DG_CONTROL} | std::uint32_t{DG_IMAGE});
    std::memset(m + OFF_ID_NAME, 0, IDENTITY_NAME_SIZE);
    // Copies the 21 characters without their terminator; the memset above supplies the zeros after
    // them, so the field must stay longer than the name.
    std::memcpy(m + OFF_ID_NAME, SOURCE_PRODUCT_NAME, sizeof SOURCE_PRODUCT_NAME - 1);
}

Bytes VirtualScanner::Identity(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc) {
    const std::uint32_t msg = PayloadMSG(req);
    if (msg != MSG_GETFIRST && msg != MSG_GETNEXT && msg != MSG_USERSELECT && msg != MSG_OPENDS && msg != MSG_CLOSEDS) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, IDENTITY_MESSAGE_SIZE);
    if (a.empty()) return a;
    std::uint8_t* m = a.data();
    // Done before the state check, so that a refused selection also returns its window.
    if (msg == MSG_USERSELECT) StoreU32(m + OFF_ID_WINDOW, OptionalU32(req, len, OFF_ID_WINDOW));
    if (state_ < STATE_DSM_OPEN) {
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    switch (msg) {
    case MSG_GETFIRST:
    // The id is 0 here unless the source is open.
    case MSG_USERSELECT: WriteSourceIdentity(m, sourceId_); break;
    case MSG_GETNEXT:
        *rc = TWRC_ENDOFLIST;  // one source only
        break;
    case MSG_OPENDS: {
        // Only one open at a time: a second MSG_OPENDS fails until the source is closed.
        if (state_ != STATE_DSM_OPEN) {
            Fail(rc, cc, TWCC_SEQERROR);
            break;
        }
        // An empty name asks for the default source.
        bool named = len >= OFF_ID_NAME + IDENTITY_NAME_SIZE && req[OFF_ID_NAME] != 0;
        // A request that ends before the full name field counts as unnamed and opens the source.
        // The comparison is bounded by the field size, so a name without a terminator is not read
        // past its field.
        if (named && std::strncmp(reinterpret_cast<const char*>(req + OFF_ID_NAME), SOURCE_PRODUCT_NAME,
                                  IDENTITY_NAME_SIZE) != 0) {
            Fail(rc, cc, TWCC_NODS);
            break;
        }
        // Ids start at 1 and go up with each open, so a reopened source gets a new one and 0 can
        // stand for closed.
        sourceId_ = nextSourceId_++;
        state_ = STATE_DS_OPEN;
        WriteSourceIdentity(m, sourceId_);
        break;
    }
    case MSG_CLOSEDS:
        // An enabled source has to be disabled first.
        if (state_ != STATE_DS_OPEN) {
            Fail(rc, cc, TWCC_SEQERROR);
            break;
        }
        // Must come before sourceId_ is cleared, so that the answer names the source just closed.
        WriteSourceIdentity(m, sourceId_);
        sourceId_ = 0;
        state_ = STATE_DSM_OPEN;
        break;
    default: break;
    }
    return a;
}

Bytes VirtualScanner::Capability(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc) {
    const std::uint32_t msg = PayloadMSG(req);
    if (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT && msg != MSG_SET && msg != MSG_RESET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, CAP_MESSAGE_SIZE);
    if (a.empty()) return a;
    std::uint8_t* m = a.data();
    if (len < CAP_GET_REQUEST_MIN) {
        Fail(rc, cc, TWCC_BADVALUE);
        return a;
    }
    const std::uint16_t cap = LoadU16(req + OFF_CAP_CAP);
    StoreU16(m + OFF_CAP_CAP, cap);
    if (state_ < STATE_DS_OPEN) {
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    if (msg == MSG_SET || msg == MSG_RESET) {
        // Capabilities are negotiated before the source is enabled.
        std::uint16_t c;
        // Reading is allowed from STATE_DS_OPEN upwards, changing only in that state. This keeps
        // the page settings fixed from enabling to disabling.
        if (state_ != STATE_DS_OPEN)
            c = TWCC_SEQERROR;
        else if (msg == MSG_SET && len < CAP_SET_REQUEST_MIN)
            c = TWCC_BADVALUE;
        else
            c = msg == MSG_SET ? caps_.Set(cap, LoadU32(req + OFF_CAP_CURRENT)) : caps_.Reset(cap);
        if (c != TWCC_SUCCESS) Fail(rc, cc, c);
    }
    // Runs even after a refused change, so the answer still describes the capability. An
    // unsupported capability replaces any earlier code: setting one while enabled gives
    // CAPUNSUPPORTED, not SEQERROR.
    if (!caps_.Describe(cap, m)) Fail(rc, cc, TWCC_CAPUNSUPPORTED);
    return a;
}

Bytes VirtualScanner::UserInterface(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc,
                                    bool* xferReady) {
    const std::uint32_t msg = PayloadMSG(req);
    if (msg != MSG_ENABLEDS && msg != MSG_DISABLEDS) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, UI_MESSAGE_SIZE);
    if (a.empty()) return a;
    // The record comes back as received, the parent window as the driver
    // translated it.
    std::uint32_t have = len < UI_MESSAGE_SIZE ? len : UI_MESSAGE_SIZE;
    // The copy is capped at the answer's size, and a short request leaves the rest of the record
    // 0.
    if (have > DATA) std::memcpy(a.data() + DATA, req + DATA, have - DATA);
    if (len < UI_MESSAGE_SIZE) {
        Fail(rc, cc, TWCC_BADVALUE);
    } else if (msg == MSG_ENABLEDS) {
        if (state_ != STATE_DS_OPEN) {
            Fail(rc, cc, TWCC_SEQERROR);
        } else {
            // The page count is fixed at enabling. The state stops at enabled;
            // XferReadyNotification, which the caller sends on seeing xferReady, moves it on to
            // transfer-ready.
            pending_ = caps_.TransferCount();
            state_ = STATE_DS_ENABLED;
            *xferReady = true;
        }
    } else if (state_ != STATE_DS_ENABLED) {
        Fail(rc, cc, TWCC_SEQERROR);
    } else {
        state_ = STATE_DS_OPEN;
    }
    return a;
}

Bytes VirtualScanner::PendingXfers(const std::uint8_t* req, std::uint32_t, std::uint16_t* rc, std::uint16_t* cc) {
    const std::uint32_t msg = PayloadMSG(req);
    if (msg != MSG_ENDXFER && msg != MSG_GET && msg != MSG_RESET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, PENDING_ANSWER_SIZE);
    if (a.empty()) return a;
    bool ok = false;
    // With two pages pending, the first MSG_ENDXFER leaves 1 and goes straight back to
    // transfer-ready without a new notification; the second leaves 0 and returns to enabled, from
    // where the source can be disabled.
    if (msg == MSG_ENDXFER && (state_ == STATE_XFER_READY || state_ == STATE_XFERRING)) {
        // The page is done with, transferred or not; the next one follows.
        if (pending_ > 0) --pending_;
        ++page_;
        state_ = pending_ > 0 ? STATE_XFER_READY : STATE_DS_ENABLED;
        ok = true;
    } else if (msg == MSG_GET && state_ >= STATE_DS_OPEN) {
        ok = true;
    } else if (msg == MSG_RESET && state_ == STATE_XFER_READY) {
        // Drops the remaining pages without advancing page_, so the next enable starts with the
        // same page number. After a transfer, MSG_ENDXFER has to come first.
        pending_ = 0;
        state_ = STATE_DS_ENABLED;
        ok = true;
    }
    if (!ok) {
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    // Between enabling and the ready notification pending_ is already set, but the answer still
    // says 0.
    StoreU32(a.data() + OFF_PENDING_COUNT, state_ >= STATE_XFER_READY ? pending_ : 0);
    return a;
}

Bytes VirtualScanner::Status(const std::uint8_t* req, std::uint32_t, std::uint16_t*, std::uint16_t* cc) {
    if (PayloadMSG(req) != MSG_GET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, STATUS_ANSWER_SIZE);
    // Allowed in every state; reading the condition does not clear it.
    if (!a.empty()) StoreU16(a.data() + OFF_STATUS_CONDITION, lastCondition_);
    return a;
}

Bytes VirtualScanner::ImageInfo(const std::uint8_t* req, std::uint32_t, std::uint16_t* rc, std::uint16_t* cc) {
    if (PayloadMSG(req) != MSG_GET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, IMAGEINFO_ANSWER_SIZE);
    if (a.empty()) return a;
    // Valid before and after the page's transfer, since page_ stays put until MSG_ENDXFER.
    if (state_ != STATE_XFER_READY && state_ != STATE_XFERRING) {
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    const PageSpec s = CurrentPage();
    std::uint8_t* m = a.data();
    // 8 bits per pixel means one 8-bit sample; any other depth is described as RGB with three
    // 8-bit samples.
    const bool gray = s.bitsPerPixel == 8;
    StoreU32(m + OFF_INFO_XRES, s.xDpi);
    StoreU32(m + OFF_INFO_YRES, s.yDpi);
    StoreU32(m + OFF_INFO_WIDTH, s.width);
    StoreU32(m + OFF_INFO_LENGTH, s.height);
    StoreU16(m + OFF_INFO_SAMPLES, gray ? 1 : 3);
    StoreU16(m + OFF_INFO_BITS_PER_SAMPLE, 8);
    StoreU16(m + OFF_INFO_BITS_PER_PIXEL, s.bitsPerPixel);
    StoreU16(m + OFF_INFO_PIXELTYPE, gray ? TWPT_GRAY : TWPT_RGB);
    StoreU32(m + OFF_INFO_PAGE, s.page);
    StoreU32(m + OFF_INFO_SEED, s.seed);
    return a;
}

Bytes VirtualScanner::NativeTransfer(const std::uint8_t* req, std::uint32_t, std::uint16_t* rc, std::uint16_t* cc) {
    if (PayloadMSG(req) != MSG_GET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    // A page can be transferred once: afterwards the state is STATE_XFERRING, and another try
    // fails until MSG_ENDXFER.
    if (state_ != STATE_XFER_READY) {
        Bytes a = NewAnswer(req, XFER_ANSWER_HEAD_SIZE);
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    const PageSpec s = CurrentPage();
    const std::uint32_t dib = DibSize(s);
    if (dib == 0) {
        Bytes a = NewAnswer(req, XFER_ANSWER_HEAD_SIZE);
        Fail(rc, cc, TWCC_BUMMER);
        return a;
    }
    // Every byte is written below, so the block need not be cleared first.
    Bytes a = NewAnswer(req, XFER_ANSWER_HEAD_SIZE + dib, false);
    // A page may be far larger than the head, so the head alone can still fit. The state stays
    // transfer-ready, and the same page can be asked for again.
    if (a.empty()) {
        a = NewAnswer(req, XFER_ANSWER_HEAD_SIZE);
        Fail(rc, cc, TWCC_LOWMEMORY);
        return a;
    }
    std::uint8_t* m = a.data();
    GeneratePage(s, m + OFF_XFER_DIB, dib);
    // Taken over the DIB bytes as they lie in the message, so a receiver can check what arrived.
    // It is stored low half first: 0x1122334455667788 goes out as 0x55667788, then 0x11223344.
    const std::uint64_t digest = Fnv1a64(m + OFF_XFER_DIB, dib);
    StoreU32(m + OFF_XFER_DIB_SIZE, dib);
    StoreU32(m + OFF_XFER_PAGE, s.page);
    StoreU32(m + OFF_XFER_SEED, s.seed);
    // Needs an explicit 0 because this block was not cleared.
    StoreU32(m + OFF_XFER_RESERVED, 0);
    StoreU32(m + OFF_XFER_DIGEST, static_cast<std::uint32_t>(digest));
    StoreU32(m + OFF_XFER_DIGEST + 4, static_cast<std::uint32_t>(digest >> 32));
    *rc = TWRC_XFERDONE;
    state_ = STATE_XFERRING;
    return a;
}

Bytes VirtualScanner::XferReadyNotification(std::uint32_t subchannel, std::uint32_t seqNum) {
    // Set first because the header below carries the new state. The current state is not checked,
    // so call this only after Handle has reported xferReady.
    state_ = STATE_XFER_READY;
    Bytes n = Bytes::Allocate(NOTIFY_MESSAGE_SIZE);
    if (n.empty()) return n;
    WriteTwainHeader(n.data(), NOTIFY_MESSAGE_SIZE, subchannel, seqNum, PA_NOTIFY, DG_CONTROL, DAT_NULL, MSG_XFERREADY,
                     TWRC_SUCCESS, TWCC_SUCCESS, state_);
    StoreU32(n.data() + OFF_NOTIFY_SOURCE, sourceId_);
    StoreU32(n.data() + OFF_NOTIFY_PENDING, pending_);
    return n;
}

}  // namespace orvan::refproxy
