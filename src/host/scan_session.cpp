/*
 * Runs one scan as a state machine with a single request outstanding. SendStep sends the request
 * that belongs to step_, OnMessage takes the answer that carries its sequence number, and Advance
 * picks the next step and tells whether SendStep should run again. Start sends the first request;
 * from then on incoming messages drive the session. A failure or a cancelled request goes to
 * Unwind, which reads the three open flags and itself sends the next close. Each page received is
 * made again locally and compared before the session moves on.
 */
#include "scan_session.h"

#include <cstdio>
#include <cstring>

#include "bmp_file.h"
#include "pages/page_generator.h"
#include "platform/platform.h"
#include "protocol/twain_data.h"
#include "twain_names.h"

namespace orvan::host {

using namespace orvan::twain;

namespace {
Bytes U32Data(std::initializer_list<std::uint32_t> values) {
    Bytes b(values.size() * 4);
    std::size_t i = 0;
    for (std::uint32_t v : values) StoreU32(&b[4 * i++], v);
    return b;
}
}  // namespace

// The channel and the events are held by reference, so both must outlive the session.
ScanSession::ScanSession(std::uint32_t subchannel, ScanOptions options, ServerChannel& server, SessionEvents& events)
    : subchannel_(subchannel), options_(std::move(options)), server_(server), events_(events) {}

void ScanSession::Start() { SendStep(); }

// Records what answer to expect before the request goes out, so that OnMessage can match it and
// ReportAnswer can time it. seq_ is raised first, so the first request carries 1.
void ScanSession::Send(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg, const Bytes& data,
                       const std::string& detail) {
    expectSeq_ = ++seq_;
    expectTriplet_ = TripletName(dg, dat, msg) + (detail.empty() ? "" : " " + detail);
    Bytes request = BuildRequest(subchannel_, expectSeq_, dg, dat, msg, data);
    sentAt_ = platform::MonotonicMicros();
    if (events_.request)
        events_.request(subchannel_, expectSeq_, expectTriplet_, static_cast<std::uint32_t>(request.size()));
    server_.SendRequest(request);
}

// Sets one capability to a single value. The name serves only the description, as in
// "ICAP_XRESOLUTION=300", which later turns up in error texts and events.
void ScanSession::SetCap(std::uint16_t cap, const char* name, std::uint32_t value) {
    // Resolutions are FIX32 in TWAIN; the rest here are whole numbers.
    const bool fix = cap == ICAP_XRESOLUTION || cap == ICAP_YRESOLUTION;
    const std::uint16_t type = fix                    ? TWTY_FIX32
                               : cap == CAP_XFERCOUNT ? TWTY_INT16
                               : cap == CAP_PAGESEED  ? TWTY_UINT32
                                                      : TWTY_UINT16;
    Capability c = Capability::One(
        cap, type,
        CapItem::Of(fix ? FixFromWhole(static_cast<std::int32_t>(value)) : static_cast<std::int32_t>(value)));
    Bytes data(CapRecordSize(c), 0);
    WriteCapability(data.data(), c);
    Send(DG_CONTROL, DAT_CAPABILITY, MSG_SET, data, std::string(name) + "=" + std::to_string(value));
}

// Sends for the current step without changing it. WaitReady and Done send nothing: the first waits
// for a notification, the second is the end.
void ScanSession::SendStep() {
    switch (step_) {
    case Step::OpenDsm: Send(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, U32Data({options_.serverWindow})); break;
    case Step::UserSelect: {
        // The OFF_ constants count from the start of the whole message, while this buffer begins
        // at its data part, hence the "- DATA" on the size and on each offset.
        Bytes id(IDENTITY_MESSAGE_SIZE - DATA, 0);
        StoreU32(&id[OFF_ID_WINDOW - DATA], options_.serverWindow);
        Send(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, id);
        break;
    }
    // Hands over the identity exactly as AdvanceOpen stored it from the UserSelect answer; CloseDs
    // sends the same bytes.
    case Step::OpenDs: Send(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, identity_); break;
    case Step::SetPixelType: SetCap(ICAP_PIXELTYPE, "ICAP_PIXELTYPE", options_.pixelType); break;
    case Step::SetXRes: SetCap(ICAP_XRESOLUTION, "ICAP_XRESOLUTION", options_.dpi); break;
    case Step::SetYRes: SetCap(ICAP_YRESOLUTION, "ICAP_YRESOLUTION", options_.dpi); break;
    case Step::SetPaper: SetCap(ICAP_SUPPORTEDSIZES, "ICAP_SUPPORTEDSIZES", options_.paper); break;
    case Step::SetCount: SetCap(CAP_XFERCOUNT, "CAP_XFERCOUNT", options_.pages); break;
    case Step::SetSeed: SetCap(CAP_PAGESEED, "CAP_PAGESEED", options_.seed); break;
    case Step::Enable: {
        Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
        StoreU16(&ui[OFF_UI_SHOWUI - DATA], 0);
        StoreU32(&ui[OFF_UI_WINDOW - DATA], options_.serverWindow);
        Send(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, ui);
        break;
    }
    case Step::WaitReady: break;
    case Step::ImageInfo: Send(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, {}); break;
    case Step::Transfer: Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, {}); break;
    case Step::EndXfer: Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Bytes(PENDING_ANSWER_SIZE - DATA, 0)); break;
    case Step::Disable: {
        Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
        StoreU32(&ui[OFF_UI_WINDOW - DATA], options_.serverWindow);
        Send(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, ui);
        break;
    }
    case Step::CloseDs: Send(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, identity_); break;
    case Step::CloseDsm: Send(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, {}); break;
    case Step::Done: break;
    }
}

std::string ScanSession::WaitingFor() const {
    if (step_ == Step::WaitReady) return "the ready-to-transfer notification";
    return "the answer to " + expectTriplet_ + " (seq " + std::to_string(expectSeq_) + ")";
}

// Keeps the first reason only, so a later failure while closing can't hide the cause.
bool ScanSession::Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    Unwind();
    return false;
}

// Picks the innermost thing still open, and is called again after each close until nothing is
// left. If SetXRes fails, enabled_ is false and dsOpen_ true, so the steps are CloseDs, CloseDsm,
// Done. Each close must clear its flag first, or the same close would be sent again.
void ScanSession::Unwind() {
    unwinding_ = true;
    if (enabled_)
        step_ = Step::Disable;
    else if (dsOpen_)
        step_ = Step::CloseDs;
    else if (dsmOpen_)
        step_ = Step::CloseDsm;
    else
        step_ = Step::Done;
    SendStep();
}

// An answer of the wrong size is turned down without a PageResult. Past that point the result is
// stored and reported even when the page doesn't match.
bool ScanSession::CheckPage(const Bytes& a) {
    if (a.size() < XFER_ANSWER_HEAD_SIZE) return false;
    const std::uint32_t dibSize = LoadU32(&a[OFF_XFER_DIB_SIZE]);
    // The exact size match lets the digest, the comparison and the file copy below read dibSize
    // bytes without leaving the answer.
    if (a.size() != XFER_ANSWER_HEAD_SIZE + std::size_t{dibSize}) return false;
    const std::uint8_t* dib = a.data() + OFF_XFER_DIB;
    // The 64-bit digest travels as two 32-bit halves, the low one first.
    const std::uint64_t digest = LoadU32(&a[OFF_XFER_DIGEST]) | (std::uint64_t{LoadU32(&a[OFF_XFER_DIGEST + 4])} << 32);
    PageResult r;
    r.subchannel = subchannel_;
    r.page = LoadU32(&a[OFF_XFER_PAGE]);
    r.bytes = dibSize;
    r.digestOk = Fnv1a64(dib, dibSize) == digest;
    // The page must be the very one the source made: made again here from
    // the same seed and page number, it must match byte for byte.
    PageSpec shape;
    // The shape comes from the last ImageInfo answer, so TakeImageInfo must have run for this
    // page; seed and page number come from the transfer answer itself.
    shape.width = infoWidth_;
    shape.height = infoHeight_;
    shape.bitsPerPixel = static_cast<std::uint16_t>(infoBits_);
    shape.xDpi = infoXRes_;
    shape.yDpi = infoYRes_;
    shape.seed = LoadU32(&a[OFF_XFER_SEED]);
    shape.page = r.page;
    r.width = shape.width;
    r.height = shape.height;
    r.bitsPerPixel = shape.bitsPerPixel;
    Bytes expected(DibSize(shape));
    // The order matters: memcmp runs only once both sizes are known to be equal. A shape that
    // DibSize turns down gives an empty buffer and so contentOk = false.
    r.contentOk = !expected.empty() && expected.size() == dibSize &&
                  GeneratePage(shape, expected.data(), expected.size()) &&
                  std::memcmp(expected.data(), dib, dibSize) == 0;
    if (options_.writeFiles) {
        char name[96];
        std::snprintf(name, sizeof name, "/session%u-page%u.bmp", subchannel_, r.page);
        r.file = options_.outDir + name;
        std::string error;
        // A failed write doesn't fail the page; the message takes the place of the file name, in
        // parentheses.
        if (!WriteBmpFile(r.file, Bytes(dib, dib + dibSize), &error)) r.file = "(" + error + ")";
    }
    pages_.push_back(r);
    if (events_.page) events_.page(r);
    return r.digestOk && r.contentOk;
}

void ScanSession::OnMessage(const ReceivedMessage& m) {
    const Bytes& a = m.payload;
    if (a.size() < PAYLOAD_HEAD_SIZE) return;
    if (PayloadMessageType(a.data()) != PA_RESPONSE) return OnNotification(a);
    if (!IsAwaitedAnswer(a)) return;
    const std::uint16_t rc = PayloadReturnCode(a.data());
    ReportAnswer(m, rc);
    if (rc == TWRC_CANCEL) return OnRefused();
    // TWRC_XFERDONE counts as success for a transfer only; for other steps it is a failure.
    const bool ok = rc == TWRC_SUCCESS || (step_ == Step::Transfer && rc == TWRC_XFERDONE);
    if (Advance(a, ok)) SendStep();
}

void ScanSession::OnNotification(const Bytes& a) {
    if (a.size() < NOTIFY_MESSAGE_SIZE || PayloadMSG(a.data()) != MSG_XFERREADY) return;
    if (events_.notify) events_.notify(subchannel_, "MSG_XFERREADY", static_cast<std::uint32_t>(a.size()));
    // Remembered because the notification may come before the answer to Enable; AdvanceSetup then
    // skips WaitReady instead of waiting for a second one.
    readyNotified_ = true;
    if (step_ == Step::WaitReady) {
        step_ = Step::ImageInfo;
        SendStep();
    }
}

// Drops late or repeated answers. In WaitReady expectSeq_ still holds the number of the Enable
// request, so the step has to be checked as well.
bool ScanSession::IsAwaitedAnswer(const Bytes& a) const {
    return a.size() >= TWAIN_HEADER_SIZE && PayloadSeqNum(a.data()) == expectSeq_ && step_ != Step::Done &&
           step_ != Step::WaitReady;
}

void ScanSession::ReportAnswer(const ReceivedMessage& m, std::uint16_t rc) {
    if (!events_.answer) return;
    const double ms = static_cast<double>(platform::MonotonicMicros() - sentAt_) / 1000.0;
    events_.answer(subchannel_, expectSeq_, expectTriplet_, rc, static_cast<std::uint32_t>(m.payload.size()), m.packets,
                   ms);
}

// Handles TWRC_CANCEL in any step. For a close step the flag is cleared here, since Unwind would
// otherwise choose the same step for ever.
void ScanSession::OnRefused() {
    ++refused_;
    // A refused close leaves nothing open to close again.
    if (step_ == Step::Disable)
        enabled_ = false;
    else if (step_ == Step::CloseDs)
        dsOpen_ = false;
    else if (step_ == Step::CloseDsm)
        dsmOpen_ = false;
    if (error_.empty()) error_ = expectTriplet_ + " was refused";
    Unwind();
}

bool ScanSession::Advance(const Bytes& a, bool ok) {
    switch (step_) {
    case Step::OpenDsm:
    case Step::UserSelect:
    case Step::OpenDs: return AdvanceOpen(a, ok);
    case Step::SetPixelType:
    case Step::SetXRes:
    case Step::SetYRes:
    case Step::SetPaper:
    case Step::SetCount:
    case Step::SetSeed:
    case Step::Enable: return AdvanceSetup(ok);
    case Step::ImageInfo:
    case Step::Transfer:
    case Step::EndXfer: return AdvanceTransfer(a, ok);
    case Step::Disable:
    case Step::CloseDs:
    case Step::CloseDsm: return AdvanceClose();
    default: return false;
    }
}

bool ScanSession::AdvanceOpen(const Bytes& a, bool ok) {
    switch (step_) {
    case Step::OpenDsm:
        if (!ok) return Fail("the source manager did not open");
        dsmOpen_ = true;
        step_ = Step::UserSelect;
        return true;
    case Step::UserSelect:
        if (!ok) return Fail("no source was selected");
        // Cuts off the header and pads a short identity with zeros, so that OpenDs and CloseDs
        // send the full size.
        identity_.assign(a.begin() + DATA, a.end());
        if (identity_.size() < IDENTITY_MESSAGE_SIZE - DATA) identity_.resize(IDENTITY_MESSAGE_SIZE - DATA, 0);
        step_ = Step::OpenDs;
        return true;
    default:
        if (!ok) return Fail("the source did not open");
        dsOpen_ = true;
        step_ = Step::SetPixelType;
        return true;
    }
}

bool ScanSession::AdvanceSetup(bool ok) {
    switch (step_) {
    // The result isn't looked at here, but a TWRC_CANCEL doesn't get this far: OnMessage has
    // already passed it to OnRefused.
    case Step::SetSeed:
        // The seed is ours; a source without it makes its default pages.
        step_ = Step::Enable;
        return true;
    case Step::Enable:
        if (!ok) return Fail("the source could not be enabled");
        enabled_ = true;
        if (!readyNotified_) {
            step_ = Step::WaitReady;
            return false;
        }
        step_ = Step::ImageInfo;
        return true;
    default:
        if (!ok) return Fail(expectTriplet_ + " was not accepted");
        // Relies on the order of the Step enum, where SetPixelType to SetSeed follow each other; a
        // step put between them is entered from here.
        step_ = static_cast<Step>(static_cast<int>(step_) + 1);
        return true;
    }
}

bool ScanSession::AdvanceTransfer(const Bytes& a, bool ok) {
    switch (step_) {
    case Step::ImageInfo:
        if (!ok || a.size() < IMAGEINFO_ANSWER_SIZE) return Fail("no image information");
        TakeImageInfo(a);
        step_ = Step::Transfer;
        return true;
    case Step::Transfer:
        if (!ok) return Fail("the page was not transferred");
        // pageNo_ counts finished pages from 0, so the message adds 1. It is raised only after the
        // check has passed.
        if (!CheckPage(a)) return Fail("page " + std::to_string(pageNo_ + 1) + " does not match what the source made");
        ++pageNo_;
        step_ = Step::EndXfer;
        return true;
    default: {
        if (!ok || a.size() < PENDING_ANSWER_SIZE) return Fail("the transfer did not end");
        const std::uint32_t pending = LoadU32(&a[OFF_PENDING_COUNT]);
        // Both the source's count and the pages asked for must leave room. With pages = 3 and
        // pageNo_ = 1, a count of 2 leads back to ImageInfo; with pageNo_ = 3 the session goes to
        // Disable whatever the count.
        step_ = pending > 0 && pageNo_ < options_.pages ? Step::ImageInfo : Step::Disable;
        return true;
    }
    }
}

void ScanSession::TakeImageInfo(const Bytes& a) {
    infoXRes_ = LoadU32(&a[OFF_INFO_XRES]);
    infoYRes_ = LoadU32(&a[OFF_INFO_YRES]);
    infoWidth_ = LoadU32(&a[OFF_INFO_WIDTH]);
    infoHeight_ = LoadU32(&a[OFF_INFO_LENGTH]);
    infoBits_ = LoadU16(&a[OFF_INFO_BITS_PER_PIXEL]);
}

// A close step is taken whatever its answer: the session ends either way.
bool ScanSession::AdvanceClose() {
    switch (step_) {
    case Step::Disable:
        enabled_ = false;
        // Unwind sends the next request itself, so false is returned to keep OnMessage from
        // sending it twice.
        if (unwinding_) {
            Unwind();
            return false;
        }
        step_ = Step::CloseDs;
        return true;
    case Step::CloseDs:
        dsOpen_ = false;
        if (unwinding_) {
            Unwind();
            return false;
        }
        step_ = Step::CloseDsm;
        return true;
    default:
        dsmOpen_ = false;
        step_ = Step::Done;
        return false;
    }
}

}  // namespace orvan::host
