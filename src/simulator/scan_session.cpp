/*
 * Drives one scan as a state machine in which step_ names the request to send and the matching
 * answer picks the next step. OnMessage is the way in: it parts page data, notifications and
 * answers, lets Advance move step_, and then has SendStep send what follows, so one request is
 * outstanding at a time. A failure, a refusal or a close request turns to Unwind or
 * CloseOnRequest, which use the open flags to close things from the inside out. Transferred pages
 * go through SubmitPage to a check that may finish much later, and its result comes back to
 * OnPageChecked, where a bad one stops further pages.
 */
#include "scan_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "page_checker.h"
#include "server/streamed_page.h"
#include "pages/page_generator.h"
#include "platform/platform.h"
#include "protocol/twain_data.h"
#include "twain/twain_caps.h"
#include "twain_names.h"

namespace orvan::host {

using namespace orvan::twain;

namespace {
// Value i lands at byte 4 * i, so two values make eight bytes with the second at offset 4.
Bytes U32Data(std::initializer_list<std::uint32_t> values) {
    Bytes b(values.size() * 4);
    std::size_t i = 0;
    for (std::uint32_t v : values) StoreU32(&b[4 * i++], v);
    return b;
}

// The item type is tested before the capability: a FIX32 resolution of 19660800 prints as 300,
// since 19660800 / 65536 = 300. A pixel type outside the three named ones falls through and prints
// as its number.
std::string ValueText(std::uint16_t cap, std::uint16_t type, const CapItem& item) {
    if (type == TWTY_FIX32) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", item.number / 65536.0);
        return b;
    }
    if (cap == ICAP_PIXELTYPE) {
        switch (item.number) {
        case TWPT_BW: return "TWPT_BW";
        case TWPT_GRAY: return "TWPT_GRAY";
        case TWPT_RGB: return "TWPT_RGB";
        default: break;
        }
    }
    if (cap == ICAP_XFERMECH)
        return item.number == TWSX_MEMORY ? "TWSX_MEMORY" : item.number == 0 ? "TWSX_NATIVE" : "?";
    // Items hold a signed number, so without the cast a UINT32 of 4294967295 would print as -1.
    if (type == TWTY_UINT32) return std::to_string(static_cast<std::uint32_t>(item.number));
    return std::to_string(item.number);
}

}  // namespace

// The server and the events are held by reference and the checker by pointer, so all three must
// outlive the session.
ScanSession::ScanSession(std::uint32_t subchannel, ScanOptions options, ServerChannel& server, SessionEvents& events,
                         PageChecker* checker)
    : subchannel_(subchannel), options_(std::move(options)), server_(server), events_(events), checker_(checker) {
    const ScanOptions& o = options_;
    // Negotiation follows the order of this list, with wish_ as the index. The last field marks a
    // wish as optional: a source that can't meet a required one ends the session in AdvanceSetup.
    wishes_ = {
        {ICAP_XFERMECH, o.memoryTransfer ? TWSX_MEMORY : TWSX_NATIVE, false},
        {ICAP_PIXELTYPE, o.pixelType, false},
        {ICAP_XRESOLUTION, static_cast<std::int32_t>(o.dpi), false},
        {ICAP_YRESOLUTION, static_cast<std::int32_t>(o.dpi), false},
        {ICAP_SUPPORTEDSIZES, o.paper, true},
    };
    if (o.feeder) wishes_.push_back({CAP_FEEDERENABLED, 1, false});
    // With a feeder the count is -1, TWAIN's way to ask for as many pages as there are; otherwise
    // it is the number wanted.
    wishes_.push_back({CAP_XFERCOUNT, o.feeder ? -1 : static_cast<std::int32_t>(o.pages), false});
    // The seed is ours, asked of the virtual scanner only (once it opened):
    // another source's 0x8001 is a setting of its own.
    wishes_.push_back({CAP_PAGESEED, static_cast<std::int32_t>(o.seed), true});
}

// Defined here because the header only forward-declares StreamedPage, and destroying the
// unique_ptr to it needs the complete type.
ScanSession::~ScanSession() = default;

// step_ starts at OpenDsm, so this sends the open of the source manager; from then on incoming
// messages drive the session.
void ScanSession::Start() { SendStep(); }

void ScanSession::Note(const std::string& what) {
    if (events_.note) events_.note(subchannel_, what);
}

// Numbers start at 1 and rise by one a request. The expected number, its label and the send time
// are set before SendRequest, so they already describe this request when its answer is handled. A
// later Send replaces them, and an answer to the earlier request then no longer matches.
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

// Sends the request that step_ names and leaves step_ alone, so callers set the step first.
// WaitReady and Done send nothing, which lets Unwind call this even when nothing is left to close.
void ScanSession::SendStep() {
    switch (step_) {
    case Step::OpenDsm: Send(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, U32Data({options_.serverWindow})); break;
    case Step::UserSelect: {
        // The OFF_ offsets count from the start of the whole message, while this buffer begins
        // after its first DATA bytes; hence DATA is taken off the size and every offset here.
        Bytes id(IDENTITY_MESSAGE_SIZE - DATA, 0);
        StoreU32(&id[OFF_ID_WINDOW - DATA], options_.serverWindow);
        Send(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, id);
        break;
    }
    case Step::OpenDs: Send(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, identity_, sourceName_); break;
    case Step::GetCap:
        Send(DG_CONTROL, DAT_CAPABILITY, MSG_GET, CapabilityIdData(wishes_[wish_].cap), CapName(wishes_[wish_].cap));
        break;
    case Step::SetCap: {
        // A setting without a current item changes only the label, to "?"; the request goes out
        // all the same.
        const CapItem* v = CurrentItem(setting_);
        Send(DG_CONTROL, DAT_CAPABILITY, MSG_SET, CapabilityData(setting_),
             CapName(setting_.cap) + "=" + (v ? ValueText(setting_.cap, setting_.itemType, *v) : "?"));
        break;
    }
    case Step::Enable: {
        Bytes ui(UI_MESSAGE_SIZE - DATA, 0);
        StoreU16(&ui[OFF_UI_SHOWUI - DATA], options_.showUI ? 1 : 0);
        StoreU32(&ui[OFF_UI_WINDOW - DATA], options_.serverWindow);
        Send(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, ui);
        break;
    }
    case Step::WaitReady: break;
    case Step::ImageInfo: Send(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, {}); break;
    case Step::SetupMemory: Send(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, {}); break;
    case Step::Transfer:
        // A memory transfer comes through here once per strip. Only the first request finds
        // strips_ empty, so the page's start time is not moved by the later ones.
        if (strips_.empty()) transferStartedAt_ = platform::MonotonicMicros();
        if (options_.memoryTransfer)
            Send(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, MemoryTransferData(stripBytes_));
        else
            Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET,
                 options_.nativePiece ? U32Data({options_.nativePiece}) : Bytes{});
        break;
    case Step::EndXfer: Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Bytes(PENDING_ANSWER_SIZE - DATA, 0)); break;
    case Step::ResetXfers: Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, Bytes(PENDING_ANSWER_SIZE - DATA, 0)); break;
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

// The first reason is kept: a further failure met while closing does not replace the one that
// started it.
bool ScanSession::Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    Unwind();
    return false;
}

// Chooses the innermost thing still open and sends its close; AdvanceClose or OnRefused clears
// that flag and calls again. A failure during negotiation, with the source open but not enabled,
// thus goes CloseDs, CloseDsm, Done.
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

// Size, depth and resolution come from the last image information, which was asked for this same
// page. They are copied now because the session may have read the next page's by the time the
// check runs.
void ScanSession::SubmitPage(ReceivedPage page) {
    page.subchannel = subchannel_;
    page.source = sourceName_;
    page.options = options_;
    page.width = infoWidth_;
    page.height = infoHeight_;
    page.bitsPerPixel = infoBits_;
    page.xDpi = infoXRes_;
    page.yDpi = infoYRes_;
    page.startedAt = transferStartedAt_;
    page.streamedFrom = firstBytesAt_;
    // The page is there with its last packet; restoring a compressed one is
    // the server side's work, not the transfer's.
    page.endedAt = lastBytesAt_ ? lastBytesAt_ : platform::MonotonicMicros();
    // Counted before the hand-over: without a checker the result comes back inside this call, and
    // the unsigned count would wrap below zero.
    ++checking_;
    // The callback holds this, so the session must stay alive until its results are back; Done()
    // stays false until then.
    auto done = [this](const PageResult& r, const std::string& note) { OnPageChecked(r, note); };
    if (checker_) {
        checker_->Submit(std::move(page), done);
    } else {
        // The callback takes note by reference, so it sees what CheckReceivedPage wrote whichever
        // argument is evaluated first.
        std::string note;
        done(CheckReceivedPage(page, &note), note);
    }
}

// Sends nothing itself, as a request may be on its way. Setting error_ is enough: AdvanceTransfer
// reads it when the current transfer ends and then disables the source instead of asking for
// another page.
void ScanSession::OnPageChecked(const PageResult& r, const std::string& note) {
    --checking_;
    if (!note.empty()) Note(note);
    // A page whose data could not be read is no page; it ends the session
    // as a bad one does: no further page is asked for.
    if (!r.failure.empty()) {
        if (error_.empty()) error_ = r.failure;
        return;
    }
    pages_.push_back(r);
    if (events_.page) events_.page(r);
    // A page that was read but does not match is still recorded and reported, unlike one that
    // could not be read.
    if (!(r.digestOk && r.contentOk) && error_.empty())
        error_ = "page " + std::to_string(r.page) + " does not match what the source made";
}

void ScanSession::OnMessage(ReceivedMessage&& m) {
    Bytes& a = m.payload;
    // The size is tested first because the message type below is read from the payload's own
    // bytes.
    if (a.size() < PAYLOAD_HEAD_SIZE) return;
    if (PayloadMessageType(a.data()) == PA_PAGE_DATA) return OnPageData(std::move(m));
    if (PayloadMessageType(a.data()) != PA_RESPONSE) return OnNotification(a);
    if (!IsAwaitedAnswer(a)) return;
    const std::uint16_t rc = PayloadReturnCode(a.data());
    if (step_ == Step::Transfer) {
        if (strips_.empty() && pageData_.empty()) firstBytesAt_ = m.firstPacketAt;
        lastBytesAt_ = m.lastPacketAt;
    }
    // Reported before Advance, which may move the payload out and leave no size to report.
    ReportAnswer(m, rc);
    // A cancel is a refusal at whatever step it comes, even at a close step whose other return
    // codes are passed over. OnRefused sends the next request itself.
    if (rc == TWRC_CANCEL) return OnRefused();
    const bool next = Advance(a, rc);
    // A close request that came with the enable's answer, or the answer of
    // a transfer step, still on its way.
    if (closeRequested_ && !unwinding_ && (step_ == Step::WaitReady || PageReady())) return CloseOnRequest();
    if (next) SendStep();
}

void ScanSession::OnPageData(ReceivedMessage&& m) {
    // Only the pieces of the page being asked for; the rest is no page's.
    if (step_ != Step::Transfer || options_.memoryTransfer || PayloadSeqNum(m.payload.data()) != expectSeq_) return;
    if (pageData_.empty() && !arriving_) firstBytesAt_ = m.firstPacketAt;
    if (!options_.digestOnly) {
        pageData_.push_back(std::move(m.payload));
        return;
    }
    if (!arriving_) {
        arriving_ = std::make_unique<server::StreamedPage>(false);
        arrivalError_.clear();
    }
    // After the first error later pieces are dropped, but the session still waits for the
    // transfer's answer, which carries the failure on to the page. The last test supplies a reason
    // when Add gave none.
    if (arrivalError_.empty() && !arriving_->Add(m.payload, &arrivalError_) && arrivalError_.empty())
        arrivalError_ = "a piece was refused";
}

// Being closed is not enough: pages handed to the checker may still be out, and their results can
// still set error_.
bool ScanSession::Done() const { return step_ == Step::Done && checking_ == 0; }

void ScanSession::OnNotification(const Bytes& a) {
    if (a.size() >= NOTIFY_MESSAGE_SIZE && PayloadMSG(a.data()) == MSG_CLOSEDSREQ) return OnCloseRequest();
    if (a.size() < NOTIFY_MESSAGE_SIZE || PayloadMSG(a.data()) != MSG_XFERREADY) return;
    if (events_.notify) events_.notify(subchannel_, "MSG_XFERREADY", static_cast<std::uint32_t>(a.size()));
    // The notification can overtake the answer to the enable. It is remembered here, and
    // AdvanceSetup then skips WaitReady; if the session is already waiting, the image information
    // is asked for below instead.
    readyNotified_ = true;
    if (step_ == Step::WaitReady) {
        step_ = Step::ImageInfo;
        SendStep();
    }
}

// The source asks to be closed (its user cancelled its dialog, or it could
// not scan): disabled and closed at once, as a careful application does;
// while a request is on its way, once its answer came.
void ScanSession::OnCloseRequest() {
    if (events_.notify) events_.notify(subchannel_, "MSG_CLOSEDSREQ", NOTIFY_MESSAGE_SIZE);
    // A repeated request is shown to the watcher but acted on once, and while unwinding the source
    // is being closed anyway.
    if (closeRequested_ || unwinding_) return;
    closeRequested_ = true;
    Note("the source asked to be closed");
    // WaitReady has no request outstanding, so closing can start now; at other steps OnMessage
    // picks the flag up after the answer.
    if (step_ == Step::WaitReady) CloseOnRequest();
}

void ScanSession::CloseOnRequest() {
    // Closing early is an error only when pages are owed: with 3 asked for and 1 transferred it
    // is, with 3 transferred it is not. A feeder owes at least one page.
    if (!options_.feeder && pageNo_ < options_.pages && error_.empty())
        error_ = "the source asked to be closed after " + std::to_string(pageNo_) + " of " +
                 std::to_string(options_.pages) + " pages";
    if (options_.feeder && pageNo_ == 0 && error_.empty()) error_ = "the source asked to be closed before a page";
    if (!PageReady()) return Unwind();
    // With a page ready the transfer ends first (MSG_ENDXFER once begun),
    // the pages left are given up (MSG_RESET), then the source is disabled.
    unwinding_ = true;
    // Stopped before a page's transfer began, the session goes straight to ResetXfers. With two
    // strips taken it sends EndXfer first, and the unwinding_ set above keeps that answer from
    // leading to another page.
    step_ = PageTransferring() ? Step::EndXfer : Step::ResetXfers;
    SendStep();
}

bool ScanSession::PageReady() const {
    return step_ == Step::ImageInfo || step_ == Step::SetupMemory || step_ == Step::Transfer ||
           step_ == Step::EndXfer;
}

// A transfer answered (its end not yet asked), or a memory transfer's strips
// under way.
bool ScanSession::PageTransferring() const {
    // A native transfer is complete with its one answer and has then moved to EndXfer. At Transfer
    // with no strips the first request is still unsent when CloseOnRequest asks, so nothing has
    // begun.
    return step_ == Step::EndXfer || (step_ == Step::Transfer && !strips_.empty());
}

// The size test comes first, as the sequence number lies in the header. WaitReady is ruled out
// because expectSeq_ still holds the enable's number there, and a repeat of its answer would
// match.
bool ScanSession::IsAwaitedAnswer(const Bytes& a) const {
    return a.size() >= TWAIN_HEADER_SIZE && PayloadSeqNum(a.data()) == expectSeq_ && step_ != Step::Done &&
           step_ != Step::WaitReady;
}

void ScanSession::ReportAnswer(const ReceivedMessage& m, std::uint16_t rc) {
    if (!events_.answer) return;
    // The time runs from just before the send to now, in microseconds: 2500 gives 2.5 ms.
    const double ms = static_cast<double>(platform::MonotonicMicros() - sentAt_) / 1000.0;
    events_.answer(subchannel_, expectSeq_, expectTriplet_, rc, static_cast<std::uint32_t>(m.payload.size()), m.packets,
                   ms);
}

// Without clearing the flag of a refused close, Unwind would choose that same close again and
// again. A refused open never set its flag, so after a refused OpenDs the next request is
// CloseDsm.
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

// Passes the answer to the handler of the step it was awaited at. AdvanceClose is given no return
// code, so a failed close moves the session on like a successful one.
bool ScanSession::Advance(Bytes& a, std::uint16_t rc) {
    const bool ok = rc == TWRC_SUCCESS;
    switch (step_) {
    case Step::OpenDsm:
    case Step::UserSelect:
    case Step::OpenDs: return AdvanceOpen(a, ok);
    case Step::GetCap:
    case Step::SetCap:
    case Step::Enable: return AdvanceSetup(a, rc);
    case Step::ImageInfo:
    case Step::SetupMemory:
    case Step::Transfer:
    case Step::EndXfer: return AdvanceTransfer(a, rc);
    case Step::ResetXfers:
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
        // Set on success alone, as dsOpen_ and enabled_ are, so Unwind closes just what really
        // opened.
        dsmOpen_ = true;
        if (!options_.device.empty()) {
            // A source named on the command line is opened by its name.
            identity_.assign(IDENTITY_MESSAGE_SIZE - DATA, 0);
            // A long name is cut to IDENTITY_NAME_SIZE - 1 bytes, so the last zero from the assign
            // above still ends it.
            std::memcpy(&identity_[OFF_ID_NAME - DATA], options_.device.data(),
                        options_.device.size() < IDENTITY_NAME_SIZE ? options_.device.size() : IDENTITY_NAME_SIZE - 1);
            sourceName_ = options_.device;
            step_ = Step::OpenDs;
            return true;
        }
        step_ = Step::UserSelect;
        return true;
    case Step::UserSelect:
        if (!ok) return Fail("no source was selected");
        identity_.assign(a.begin() + DATA, a.end());
        // A short answer is padded with zeros, which keeps the name's offset inside the buffer and
        // gives MSG_OPENDS a full-sized identity.
        if (identity_.size() < IDENTITY_MESSAGE_SIZE - DATA) identity_.resize(IDENTITY_MESSAGE_SIZE - DATA, 0);
        // The length is bounded by the field, since a name that fills it has no closing zero.
        sourceName_.assign(reinterpret_cast<const char*>(&identity_[OFF_ID_NAME - DATA]),
                           strnlen(reinterpret_cast<const char*>(&identity_[OFF_ID_NAME - DATA]), IDENTITY_NAME_SIZE));
        step_ = Step::OpenDs;
        return true;
    default: {
        if (!ok) return Fail("the source " + sourceName_ + " did not open");
        dsOpen_ = true;
        std::string maker;
        if (a.size() >= IDENTITY_ANSWER_SIZE)
            maker = std::string(reinterpret_cast<const char*>(&a[OFF_ID_MANUFACTURER]),
                                strnlen(reinterpret_cast<const char*>(&a[OFF_ID_MANUFACTURER]), IDENTITY_STR32)) +
                    " " +
                    std::string(reinterpret_cast<const char*>(&a[OFF_ID_FAMILY]),
                                strnlen(reinterpret_cast<const char*>(&a[OFF_ID_FAMILY]), IDENTITY_STR32));
        Note("source " + sourceName_ + (maker.empty() ? "" : " (" + maker + ")"));
        // Erased while wish_ is still 0, before negotiation starts, so no index shifts under it.
        if (sourceName_ != VIRTUAL_SCANNER_NAME)
            std::erase_if(wishes_, [](const Wish& w) { return w.cap == CAP_PAGESEED; });
        step_ = Step::GetCap;
        return true;
    }
    }
}

// An enumeration gives its nearest item and a range its nearest step; an array or an empty
// enumeration gives false. In other cases, such as a single value, the wish itself is tried, and
// the source may refuse or round it at the set.
bool ScanSession::Choose(const Capability& offered, const Wish& wish, Capability* value, std::string* note) {
    const bool fix = offered.itemType == TWTY_FIX32;
    const bool unsignedType =
        offered.itemType == TWTY_UINT8 || offered.itemType == TWTY_UINT16 || offered.itemType == TWTY_UINT32;
    // Numbers compared as the item type means them.
    auto wide = [&](std::int32_t n) {
        return unsignedType ? std::int64_t{static_cast<std::uint32_t>(n)} : std::int64_t{n};
    };
    const std::int32_t want = fix ? FixFromWhole(wish.value) : wish.value;
    std::int32_t pick = want;
    if (offered.conType == TWON_ENUMERATION) {
        if (offered.items.empty()) return false;
        // The offered value nearest to the wish.
        pick = offered.items[0].number;
        // The strict comparison keeps the earlier of two equally near items: for a wish of 300, an
        // offer of 200 and 400 gives 200.
        for (const CapItem& i : offered.items)
            if (std::llabs(wide(i.number) - wide(want)) < std::llabs(wide(pick) - wide(want))) pick = i.number;
    } else if (offered.conType == TWON_RANGE && offered.items.size() == 5) {
        const std::int64_t lo = wide(offered.items[0].number), hi = wide(offered.items[1].number),
                           step = wide(offered.items[2].number), w = wide(want);
        // The wish is first held within the range, so the rounding below starts from a distance
        // that is not negative.
        std::int64_t v = w < lo ? lo : w > hi ? hi : w;
        // Rounds to the nearest step counted from the low end, halves upwards: with 50 to 600 by
        // 100, a wish of 300 gives 50 + (250 + 50) / 100 * 100 = 350. Rounding can pass the top,
        // as 620 in 50 to 620 by 100 gives 650, so the next line caps it.
        if (step > 0) v = lo + (v - lo + step / 2) / step * step;
        pick = static_cast<std::int32_t>(static_cast<std::uint32_t>(v > hi ? hi : v));
    } else if (offered.conType == TWON_ARRAY) {
        return false;
    }
    if (pick != want) {
        *note = CapName(wish.cap) + " " + ValueText(wish.cap, offered.itemType, CapItem::Of(want)) +
                " is not offered; " + ValueText(wish.cap, offered.itemType, CapItem::Of(pick)) + " instead";
    }
    *value = Capability::One(wish.cap, offered.itemType, CapItem::Of(pick));
    return true;
}

bool ScanSession::AdvanceSetup(const Bytes& a, std::uint16_t rc) {
    const bool ok = rc == TWRC_SUCCESS;
    switch (step_) {
    case Step::GetCap: {
        const Wish& w = wishes_[wish_];
        Capability offered;
        std::string note;
        // A capability counts as met when the answer succeeded, could be read, allows setting and
        // offers a usable value. Choose runs last, as it needs what ReadCapabilityAnswer filled
        // in, and it leaves the value for the SetCap request in setting_.
        if (ok && ReadCapabilityAnswer(a, &offered) && (offered.support & TWQC_SET) &&
            Choose(offered, w, &setting_, &note)) {
            if (!note.empty()) Note(note);
            step_ = Step::SetCap;
            return true;
        }
        if (!w.optional) return Fail(CapName(w.cap) + " cannot be negotiated with this source");
        ++wish_;
        step_ = wish_ < wishes_.size() ? Step::GetCap : Step::Enable;
        return true;
    }
    case Step::SetCap: {
        // TWRC_CHECKSTATUS means the source took a value close to the one sent, so it passes as
        // accepted.
        if (!ok && rc != TWRC_CHECKSTATUS) return Fail(expectTriplet_ + " was not accepted");
        Capability now;
        const CapItem* v = nullptr;
        // The value recorded is the one in the source's answer, not the one sent, so rounding
        // shows. An unreadable answer is noted as "?" and does not stop the session.
        if (ReadCapabilityAnswer(a, &now)) v = CurrentItem(now);
        const std::string taken = v ? ValueText(now.cap, now.itemType, *v) : "?";
        negotiated_.push_back(CapName(setting_.cap) + " " + taken);
        Note("negotiated " + CapName(setting_.cap) + " = " + taken +
             (rc == TWRC_CHECKSTATUS ? " (the source rounded it)" : ""));
        ++wish_;
        step_ = wish_ < wishes_.size() ? Step::GetCap : Step::Enable;
        return true;
    }
    default:
        if (!ok) return Fail("the source could not be enabled");
        // Set before the wait, so a close request that comes during WaitReady starts with Disable.
        enabled_ = true;
        if (!readyNotified_) {
            step_ = Step::WaitReady;
            return false;
        }
        step_ = Step::ImageInfo;
        return true;
    }
}

// A page goes ImageInfo, SetupMemory if taken in strips, Transfer, EndXfer, and then back to
// ImageInfo while more are wanted. Size checks come before the fields are loaded, as the loads do
// not check.
bool ScanSession::AdvanceTransfer(Bytes& a, std::uint16_t rc) {
    const bool ok = rc == TWRC_SUCCESS;
    switch (step_) {
    case Step::ImageInfo:
        if (!ok || a.size() < IMAGEINFO_ANSWER_SIZE) return Fail("no image information");
        TakeImageInfo(a);
        // strips_ must be empty when a page starts: SendStep takes that as the sign of its first
        // request, and PageTransferring as the sign that nothing has begun.
        strips_.clear();
        step_ = options_.memoryTransfer ? Step::SetupMemory : Step::Transfer;
        return true;
    case Step::SetupMemory:
        if (!ok || a.size() < SETUPMEM_ANSWER_SIZE) return Fail("no memory transfer set-up");
        // The source's preferred size is what each strip request of this page then asks for.
        stripBytes_ = LoadU32(&a[OFF_SETUPMEM_PREFERRED]);
        step_ = Step::Transfer;
        return true;
    case Step::Transfer: {
        if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) {
            // What came of the broken page is dropped.
            pageData_.clear();
            arriving_.reset();
            return Fail("page " + std::to_string(pageNo_ + 1) + " was not transferred (" +
                        std::to_string(LoadU16(&a[OFF_CONDITION_CODE])) + ")");
        }
        const std::string bad = "page " + std::to_string(pageNo_ + 1) + " does not match what the source made";
        ReceivedPage page;
        if (options_.memoryTransfer) {
            // Kept as they came (compressed or not) and read with the page's
            // check, off this thread.
            strips_.push_back(std::move(a));
            // step_ stays at Transfer, so returning true makes OnMessage send the request for the
            // next strip. TWRC_XFERDONE marks the last one.
            if (rc == TWRC_SUCCESS) return true;  // the next strip
            page.native = false;
            page.stripAnswers = std::move(strips_);
            // A moved-from vector has no promised contents, and later code relies on strips_ being
            // empty.
            strips_.clear();
            // A page number of 0 means none was given, so the session's own count serves: after
            // two pages, the third is 3.
            page.number = infoPage_ ? infoPage_ : pageNo_ + 1;
            page.seed = infoSeed_;
        } else {
            if (a.size() < XFER_ANSWER_HEAD_SIZE) return Fail(bad);
            const std::uint32_t number = LoadU32(&a[OFF_XFER_PAGE]);
            page.number = number ? number : pageNo_ + 1;
            page.seed = LoadU32(&a[OFF_XFER_SEED]);
            if (arriving_) {
                // Read as it came: only the verdict is handed on.
                page.checkedOnArrival = true;
                bool digestOk = false;
                // Finish is skipped when a piece already failed, which keeps the first reason as
                // the one reported.
                if (arrivalError_.empty()) arriving_->Finish(a, &digestOk, &arrivalError_);
                page.arrivalDigestOk = digestOk && arrivalError_.empty();
                page.arrivalBytes = arriving_->Bytes();
                if (!arrivalError_.empty())
                    page.arrivalFailure = "page " + std::to_string(page.number) + " did not arrive whole: " + arrivalError_;
                // Released so that the next page's first piece creates a new reader.
                arriving_.reset();
            }
            page.answer = std::move(a);
            page.pageData = std::move(pageData_);
            pageData_.clear();
        }
        // Checked away from this thread; the session goes on meanwhile.
        SubmitPage(std::move(page));
        // Counts pages transferred, whatever their check says later.
        ++pageNo_;
        step_ = Step::EndXfer;
        return true;
    }
    default: {
        if (!ok || a.size() < PENDING_ANSWER_SIZE) return Fail("the transfer did not end");
        // 0xFFFFFFFF: a feeder that goes on until it is empty.
        const std::uint32_t pending = LoadU32(&a[OFF_PENDING_COUNT]);
        // unwinding_ is set here when CloseOnRequest chose EndXfer, and the wish for more pages no
        // longer counts.
        if (unwinding_) {
            // Ended for a close request: the pages left go, then the source.
            step_ = pending > 0 ? Step::ResetXfers : Step::Disable;
            return true;
        }
        // With two pages asked for, the first ends with pageNo_ 1 and one pending, so its
        // successor is asked for; after the second the source is disabled. A failed check that has
        // come back by now stops the batch too.
        const bool more = pending > 0 && (options_.feeder || pageNo_ < options_.pages) && error_.empty();
        // A source that ends the batch short of the pages asked for failed
        // the session, whatever it says.
        if (!more && !options_.feeder && pageNo_ < options_.pages && error_.empty())
            error_ = "the source gave " + std::to_string(pageNo_) + " of " + std::to_string(options_.pages) + " pages";
        step_ = more ? Step::ImageInfo : Step::Disable;
        return true;
    }
    }
}

// The caller has checked the answer's size. The values are overwritten for every page; the page
// number and seed serve memory transfers, as a native answer carries its own.
void ScanSession::TakeImageInfo(const Bytes& a) {
    infoXRes_ = LoadU32(&a[OFF_INFO_XRES]);
    infoYRes_ = LoadU32(&a[OFF_INFO_YRES]);
    infoWidth_ = LoadU32(&a[OFF_INFO_WIDTH]);
    infoHeight_ = LoadU32(&a[OFF_INFO_LENGTH]);
    infoBits_ = LoadU16(&a[OFF_INFO_BITS_PER_PIXEL]);
    infoPage_ = LoadU32(&a[OFF_INFO_PAGE]);
    infoSeed_ = LoadU32(&a[OFF_INFO_SEED]);
}

// A close step is taken whatever its answer: the session ends either way.
bool ScanSession::AdvanceClose() {
    switch (step_) {
    case Step::ResetXfers:
        step_ = Step::Disable;
        return true;
    case Step::Disable:
        enabled_ = false;
        // The flag is cleared first, or Unwind would pick this same step again. Unwind sends the
        // next close itself, hence false; in a normal ending the step is set here and OnMessage
        // sends it.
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
    // The answer to CloseDsm ends the exchange, and false leaves nothing more to send.
    default:
        dsmOpen_ = false;
        step_ = Step::Done;
        return false;
    }
}

}  // namespace orvan::host
