#include "twain_session.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "pages/page_generator.h"
#include "protocol/bind_caps.h"
#include "protocol/twain_data.h"
#include "twain/twain_caps.h"

namespace orvan::refproxy {

using namespace twain;

namespace {

// An answer of size bytes to req: its Subchannel, SeqNum and triplet, the
// rest 0 until the handler fills it.
Bytes NewAnswer(const std::uint8_t* req, std::uint32_t size, bool zeroed = true) {
    // An empty result means there was no memory; handlers return it as it is and Handle then tries
    // a bare header. With zeroed false, the caller has to write every byte after the header.
    Bytes a = Bytes::Allocate(size, zeroed);
    if (!a.empty())
        WriteTwainHeader(a.data(), size, PayloadSubchannel(req), PayloadSeqNum(req), PA_RESPONSE, PayloadDG(req),
                         PayloadDAT(req), PayloadMSG(req), TWRC_SUCCESS, TWCC_SUCCESS, 0);
    return a;
}

void Fail(std::uint16_t* rc, std::uint16_t* cc, std::uint16_t condition) {
    *rc = TWRC_FAILURE;
    *cc = condition;
}

// A page read that failed: TWRC_CANCEL when the device cancelled it.
void FailTransfer(std::uint16_t* rc, std::uint16_t* cc, std::uint16_t condition) {
    if (condition == CC_PAGE_CANCELLED) {
        *rc = TWRC_CANCEL;
        *cc = TWCC_SUCCESS;
        return;
    }
    Fail(rc, cc, condition);
}

// The u32 at offset off, or 0 when the request ends before it.
std::uint32_t OptionalU32(const std::uint8_t* req, std::uint32_t len, std::size_t off) {
    return len >= off + 4 ? LoadU32(req + off) : 0;
}

// Clears the whole field and copies at most size - 1 bytes, so a zero always ends the text: 40
// characters in a field of 34 leave 33 and the zero. The size must be at least 1.
void StoreText(std::uint8_t* p, std::size_t size, const std::string& text) {
    std::memset(p, 0, size);
    std::memcpy(p, text.data(), text.size() < size ? text.size() : size - 1);
}

// A product name as the identity record carries it (cut to its field).
std::string RecordName(const std::string& name) { return name.substr(0, IDENTITY_NAME_SIZE - 1); }

constexpr std::uint32_t kStripPreferred = 256 * 1024;
constexpr std::uint32_t kStripMax = 16 * 1024 * 1024;
// Pieces that the image data of an answer is compressed in: a strip's
// pieces are small, so that a strip too is compressed by several threads.
constexpr std::uint32_t kNativePiece = 256 * 1024;
constexpr std::uint32_t kMemoryPiece = 64 * 1024;
// A native page in one answer is at most what the driver's answer budget
// takes on this target (the driver is built for the same one); a larger one
// is refused from its parameters, before a row is read.
constexpr std::uint64_t kWholeAnswerMax = sizeof(void*) >= 8 ? 1ull << 30 : 256ull << 20;
// The largest DIB a transfer describes (biSizeImage and DibSize).
constexpr std::uint64_t kDibMax = 0x7FFFFFFF;
// The most page data one streamed message carries.
constexpr std::uint32_t kChunkMax = 16 * 1024 * 1024;
// The longest a streamed message waits for more rows once it has one.
constexpr std::uint64_t kPieceWaitMicros = 20'000;
// An empty feeder when the scan starts (TWAIN 2's TWCC_NOMEDIA).
constexpr std::uint16_t TWCC_NOMEDIA = 29;

}  // namespace

TwainSession::TwainSession(std::vector<std::unique_ptr<Backend>> backends, std::string defaultSource,
                           bool corruptEncoded)
    : backends_(std::move(backends)), defaultSource_(std::move(defaultSource)), corruptEncoded_(corruptEncoded) {}

TwainSession::~TwainSession() {
    ahead_.GiveBack(&page_);
    start_.Cancel();
    // A start still in the source past its bound keeps the source.
    if (!start_.Wait(kStartWaitBoundMs)) static_cast<void>(source_.release());
}

// Reads the level from the latest capability message on each call. StartNextPage is the caller, so
// a message that arrives in the middle of a page counts from the next page on.
std::uint16_t TwainSession::CommittedLevel() const {
    // CommittedCaps comes first in the three sets.
    return LoadBindCaps(bindCaps_).CompressionLevel;
}

bool TwainSession::Wedged() const {
    for (const auto& b : backends_)
        if (b->Wedged()) return true;
    return false;
}

bool TwainSession::Shutdown() {
    closeRelay_.Disarm();
    start_.Cancel();
    if (!start_.Wait(kStartWaitBoundMs)) {
        // The source is still in a call that does not end: it stays, and
        // the process ends at once.
        static_cast<void>(source_.release());
        return false;
    }
    SettleStart();
    ahead_.GiveBack(&page_);
    page_.Clear();
    source_.reset();
    bool normal = true;
    for (auto& b : backends_) normal = b->Shutdown() && normal;
    return normal;
}

// A message that is too short is ignored and not counted, so the earlier capabilities stay in
// force. Parent reports the count and the stored bytes back.
void TwainSession::TakeCapabilityMessage(const std::uint8_t* message, std::uint32_t length) {
    if (length < PA_CAPABILITY_SIZE) return;
    std::memcpy(bindCaps_, message + OFF_CAP_COMMITTED, sizeof bindCaps_);
    ++capabilityMessages_;
}

Reply TwainSession::Handle(const std::uint8_t* req, std::uint32_t len) {
    Reply reply;
    std::uint16_t rc = TWRC_SUCCESS, cc = TWCC_SUCCESS;
    const std::uint32_t dg = PayloadDG(req), dat = PayloadDAT(req);
    // Nothing touches the page while a strip is made ahead; a request other
    // than the next strip gives its rows back.
    if (!(dg == DG_IMAGE && dat == DAT_IMAGEMEMXFER && PayloadMSG(req) == MSG_GET)) ahead_.GiveBack(&page_);
    Bytes a;
    bool known = true;
    // A start on its way is taken in once it ended; a request that needs
    // the source meanwhile waits for it, within its bound, and past it is
    // refused without reaching the source.
    const bool busy =
        start_.Running() && WaitsForStart(dg, dat, PayloadMSG(req)) && !start_.Wait(kStartWaitBoundMs);
    SettleStart();
    if (busy) {
        cc = TWCC_BUMMER;
    } else if (dg == DG_CONTROL) {
        switch (dat) {
        case DAT_PARENT: a = Parent(req, len, &rc, &cc); break;
        case DAT_IDENTITY: a = Identity(req, len, &rc, &cc); break;
        case DAT_CAPABILITY: a = Capability(req, len, &rc, &cc); break;
        case DAT_USERINTERFACE: a = UserInterface(req, len, &rc, &cc, &reply); break;
        case DAT_PENDINGXFERS: a = PendingXfers(req, len, &rc, &cc); break;
        case DAT_SETUPMEMXFER: a = SetupMemory(req, len, &rc, &cc); break;
        case DAT_STATUS: a = Status(req, len, &rc, &cc); break;
        default: known = false; break;
        }
    } else if (dg == DG_IMAGE) {
        switch (dat) {
        case DAT_IMAGEINFO: a = ImageInfo(req, len, &rc, &cc); break;
        case DAT_IMAGELAYOUT: a = ImageLayout(req, len, &rc, &cc); break;
        case DAT_IMAGEMEMXFER: a = MemoryTransfer(req, len, &rc, &cc); break;
        case DAT_IMAGENATIVEXFER: a = NativeTransfer(req, len, &rc, &cc); break;
        default: known = false; break;
        }
    } else {
        known = false;
    }
    if (!known) cc = TWCC_BADPROTOCOL;
    if (a.empty()) {
        // Unknown triplet (the handlers leave BADPROTOCOL for a message they
        // lack), or no memory for the answer: the header alone.
        rc = TWRC_FAILURE;
        if (cc == TWCC_SUCCESS) cc = TWCC_LOWMEMORY;
        a = NewAnswer(req, TWAIN_HEADER_SIZE);
        if (a.empty()) return reply;
    }
    // A failure whose cause nobody told never reaches the server as a success.
    if (rc == TWRC_FAILURE && cc == TWCC_SUCCESS) cc = TWCC_BUMMER;
    StoreU16(a.data() + OFF_RETURN_CODE, rc);
    StoreU16(a.data() + OFF_CONDITION_CODE, cc);
    StoreU16(a.data() + OFF_STATE, state_);
    if (!(dg == DG_CONTROL && dat == DAT_STATUS)) lastCondition_ = cc;
    reply.message = std::move(a);
    return reply;
}

// Counts opens and closes of the source manager. Only the first open and the last close change
// state_: after two opens, the first close leaves the count at 1 and the state alone, and the
// second returns to STATE_DSM_LOADED.
Bytes TwainSession::Parent(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc) {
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
        ++openCount_;
    } else if (openCount_ == 0 || (openCount_ == 1 && state_ > STATE_DSM_OPEN)) {
        // Refused when nothing is open, and when this would be the last close while a source is
        // still open. The count is left as it was, so the server can close the source and then
        // repeat the close.
        Fail(rc, cc, TWCC_SEQERROR);
    } else if (--openCount_ == 0) {
        state_ = STATE_DSM_LOADED;
    }
    std::uint8_t* m = a.data();
    // The window and the capabilities are filled in for a refused message too.
    StoreU32(m + OFF_PARENT_WINDOW, OptionalU32(req, len, OFF_PARENT_WINDOW));
    StoreU32(m + OFF_PARENT_CAP_COUNT, capabilityMessages_);
    std::memcpy(m + OFF_PARENT_CAPS, bindCaps_, sizeof bindCaps_);
    return a;
}

// Builds devices_ and deviceBackend_ side by side: entry i of one belongs to entry i of the other,
// so they must be cleared and extended together. Back-ends are asked in their order, so the
// earlier one keeps a shared name. Pointers into devices_ do not survive this call.
void TwainSession::ListDevices() {
    devices_.clear();
    deviceBackend_.clear();
    for (std::size_t b = 0; b < backends_.size(); ++b) {
        for (SourceIdentity& d : backends_[b]->Devices()) {
            // A name another back-end already gave could not be opened.
            bool taken = false;
            // Names are compared as cut to the record's field, because an open request can carry
            // no more than that. Two long names that differ only behind the cut count as one
            // device.
            for (const SourceIdentity& e : devices_)
                taken = taken || RecordName(e.productName) == RecordName(d.productName);
            if (taken) continue;
            devices_.push_back(std::move(d));
            deviceBackend_.push_back(b);
        }
    }
}

// The configured default; else the first back-end's own default (an
// installed source manager's, which lists its sources in folder order, not
// by the user's choice); else the first device.
const SourceIdentity* TwainSession::DefaultDevice() const {
    auto listed = [&](const std::string& name) -> const SourceIdentity* {
        for (const SourceIdentity& d : devices_)
            if (!name.empty() && d.productName == name) return &d;
        return nullptr;
    };
    if (const SourceIdentity* d = listed(defaultSource_)) return d;
    for (const auto& b : backends_)
        if (const SourceIdentity* d = listed(b->DefaultDevice())) return d;
    return devices_.empty() ? nullptr : &devices_[0];
}

// The id is 0 for a device that is merely listed and sourceId_ for the open one. The numeric
// version and protocol fields are the same for every device; only the texts come from who.
void TwainSession::WriteIdentity(std::uint8_t* m, const SourceIdentity& who, std::uint32_t id) const {
    StoreU32(m + OFF_ID_ID, id);
    StoreU16(m + OFF_ID_VERSION_MAJOR, 1);
    StoreU16(m + OFF_ID_VERSION_MINOR, 0);
    StoreU16(m + OFF_ID_PROTOCOL_MAJOR, 2);
    StoreU16(m + OFF_ID_PROTOCOL_MINOR, 4);
    StoreU32(m + OFF_ID_GROUPS, std::uint32_t{DG_CONTROL} | std::uint32_t{DG_IMAGE});
    StoreText(m + OFF_ID_NAME, IDENTITY_NAME_SIZE, who.productName);
    StoreText(m + OFF_ID_MANUFACTURER, IDENTITY_STR32, who.manufacturer);
    StoreText(m + OFF_ID_FAMILY, IDENTITY_STR32, who.family);
    StoreText(m + OFF_ID_VERSION_INFO, IDENTITY_STR32, who.versionInfo);
}

Bytes TwainSession::Identity(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc) {
    const std::uint32_t msg = PayloadMSG(req);
    if (msg != MSG_GETFIRST && msg != MSG_GETNEXT && msg != MSG_GETDEFAULT && msg != MSG_USERSELECT &&
        msg != MSG_OPENDS && msg != MSG_CLOSEDS) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, IDENTITY_ANSWER_SIZE);
    if (a.empty()) return a;
    std::uint8_t* m = a.data();
    if (msg == MSG_USERSELECT) StoreU32(m + OFF_ID_WINDOW, OptionalU32(req, len, OFF_ID_WINDOW));
    if (state_ < STATE_DSM_OPEN) {
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    switch (msg) {
    case MSG_GETFIRST:
        ListDevices();
        nextDevice_ = 0;
        [[fallthrough]];
    case MSG_GETNEXT:
        if (nextDevice_ >= devices_.size()) {
            *rc = TWRC_ENDOFLIST;
            break;
        }
        WriteIdentity(m, devices_[nextDevice_], 0);
        ++nextDevice_;
        break;
    case MSG_GETDEFAULT:
    case MSG_USERSELECT: {
        // No dialog: the configured default, else the first device.
        if (state_ == STATE_DSM_OPEN || devices_.empty()) ListDevices();
        const SourceIdentity* d = state_ > STATE_DSM_OPEN ? &sourceIdentity_ : DefaultDevice();
        if (!d) {
            Fail(rc, cc, TWCC_NODS);
            break;
        }
        WriteIdentity(m, *d, state_ > STATE_DSM_OPEN ? sourceId_ : 0);
        break;
    }
    case MSG_OPENDS: {
        if (state_ != STATE_DSM_OPEN) {
            Fail(rc, cc, TWCC_SEQERROR);
            break;
        }
        ListDevices();
        // An empty name (or none) asks for the default source.
        std::string name;
        if (len > OFF_ID_NAME) {
            const std::size_t room = len - OFF_ID_NAME < IDENTITY_NAME_SIZE ? len - OFF_ID_NAME : IDENTITY_NAME_SIZE;
            std::size_t n = 0;
            while (n < room && req[OFF_ID_NAME + n] != 0) ++n;
            name.assign(reinterpret_cast<const char*>(req + OFF_ID_NAME), n);
        }
        std::size_t which = devices_.size();
        if (name.empty()) {
            const SourceIdentity* d = DefaultDevice();
            if (d) which = static_cast<std::size_t>(d - devices_.data());
        } else {
            for (std::size_t i = 0; i < devices_.size() && which == devices_.size(); ++i)
                if (RecordName(devices_[i].productName) == name) which = i;
        }
        if (which == devices_.size()) {
            Fail(rc, cc, TWCC_NODS);
            break;
        }
        std::uint16_t why = TWCC_NODS;
        std::unique_ptr<Source> s = backends_[deviceBackend_[which]]->Open(devices_[which].productName, &why);
        if (!s) {
            Fail(rc, cc, why == TWCC_SUCCESS ? std::uint16_t{TWCC_NODS} : why);
            break;
        }
        source_ = std::move(s);
        source_->WatchCloseRequest(closeRelay_.Handler());
        sourceIdentity_ = devices_[which];
        transferCount_ = source_->DefaultTransferCount();
        transferMech_ = TWSX_NATIVE;
        sourceId_ = nextSourceId_++;
        state_ = STATE_DS_OPEN;
        WriteIdentity(m, sourceIdentity_, sourceId_);
        break;
    }
    case MSG_CLOSEDS:
        if (state_ != STATE_DS_OPEN) {
            Fail(rc, cc, TWCC_SEQERROR);
            break;
        }
        WriteIdentity(m, sourceIdentity_, sourceId_);
        source_.reset();
        sourceId_ = 0;
        state_ = STATE_DSM_OPEN;
        break;
    default: break;
    }
    return a;
}

// ---------------------------------------------------------------- capabilities

bool TwainSession::IsCommonCap(std::uint16_t cap) const {
    // The capabilities that the session answers itself; others go to the source. GetCap, SetCap,
    // ResetCap and the list under CAP_SUPPORTEDCAPS name the same ones, so a new entry has to be
    // added in all of these places.
    switch (cap) {
    case CAP_XFERCOUNT:
    case ICAP_XFERMECH:
    case CAP_SUPPORTEDCAPS:
    case ICAP_COMPRESSION:
    case ICAP_UNITS:
    case CAP_UICONTROLLABLE:
    case ICAP_PIXELFLAVOR: return true;
    default: return false;
    }
}

// Builds the full record with type, values and supported operations. SetCap relies on it for the
// type and the permission check, and Capability reduces it for the shorter messages. Needs an open
// source, as source_ is used without a test.
std::uint16_t TwainSession::GetCap(std::uint16_t cap, twain::Capability* out) {
    twain::Capability c;
    c.cap = cap;
    c.support = TWQC_READ_ONLY;
    switch (cap) {
    case CAP_XFERCOUNT:
        c = twain::Capability::One(cap, TWTY_INT16, CapItem::Of(transferCount_));
        c.support = TWQC_ALL;
        break;
    case ICAP_XFERMECH:
        c.conType = TWON_ENUMERATION;
        c.itemType = TWTY_UINT16;
        c.items = {CapItem::Of(TWSX_NATIVE), CapItem::Of(TWSX_MEMORY)};
        // An index into the two items above, not the mechanism's value: 0 is native and 1 is
        // memory, so the order of the items matters.
        c.currentIndex = transferMech_ == TWSX_MEMORY ? 1 : 0;
        c.defaultIndex = 0;
        c.support = TWQC_ALL;
        break;
    case CAP_SUPPORTEDCAPS: {
        c.conType = TWON_ARRAY;
        c.itemType = TWTY_UINT16;
        for (std::uint16_t k : {CAP_XFERCOUNT, ICAP_XFERMECH, CAP_SUPPORTEDCAPS, ICAP_COMPRESSION, ICAP_UNITS,
                                CAP_UICONTROLLABLE, ICAP_PIXELFLAVOR})
            c.items.push_back(CapItem::Of(k));
        // The source's own capabilities follow the common ones without a search for duplicates.
        for (std::uint16_t k : source_->SupportedCaps()) c.items.push_back(CapItem::Of(k));
        break;
    }
    case ICAP_COMPRESSION: c = twain::Capability::One(cap, TWTY_UINT16, CapItem::Of(TWCP_NONE)); break;
    case ICAP_UNITS: c = twain::Capability::One(cap, TWTY_UINT16, CapItem::Of(TWUN_INCHES)); break;
    case CAP_UICONTROLLABLE: c = twain::Capability::One(cap, TWTY_BOOL, CapItem::Of(1)); break;
    case ICAP_PIXELFLAVOR: c = twain::Capability::One(cap, TWTY_UINT16, CapItem::Of(TWPF_CHOCOLATE)); break;
    default: return source_->Get(cap, out);
    }
    // The assignments from One replace the whole record, and with it the support set at the top.
    // Where that leaves 0, read-only is put back here.
    if (c.support == 0) c.support = TWQC_READ_ONLY;
    *out = std::move(c);
    return TWCC_SUCCESS;
}

std::uint16_t TwainSession::SetCap(const twain::Capability& asked, bool* rounded) {
    *rounded = false;
    // Numbers of another numeric type than the capability's are taken as
    // the same value (a whole resolution for a FIX32 one, say).
    twain::Capability record;
    const std::uint16_t known = GetCap(asked.cap, &record);
    if (known != TWCC_SUCCESS) return known;
    if (!(record.support & TWQC_SET)) return TWCC_CAPBADOPERATION;
    twain::Capability value = asked;
    if (value.itemType != record.itemType) {
        const bool fromText = IsStringType(value.itemType) || value.itemType == TWTY_FRAME;
        const bool toText = IsStringType(record.itemType) || record.itemType == TWTY_FRAME;
        if (fromText != toText) return TWCC_BADVALUE;
        for (CapItem& i : value.items) {
            if (record.itemType == TWTY_FIX32 && value.itemType != TWTY_FIX32) i.number = FixFromWhole(i.number);
            if (record.itemType != TWTY_FIX32 && value.itemType == TWTY_FIX32) i.number = FixToWhole(i.number);
        }
        value.itemType = record.itemType;
    }
    if (!IsCommonCap(value.cap)) return source_->Set(value, rounded);
    const CapItem* item = CurrentItem(value);
    if (!item) return TWCC_BADVALUE;
    switch (value.cap) {
    case CAP_XFERCOUNT: {
        if (item->number != -1 && (item->number < 1 || item->number > 0x7FFF)) return TWCC_BADVALUE;
        // A source that has the count of its own takes it too (a feeder
        // source stops at it); one that refuses the count refuses the set.
        const std::vector<std::uint16_t> own = source_->SupportedCaps();
        if (std::find(own.begin(), own.end(), CAP_XFERCOUNT) != own.end()) {
            bool near = false;
            const std::uint16_t c = source_->Set(twain::Capability::One(CAP_XFERCOUNT, TWTY_INT16, *item), &near);
            if (c != TWCC_SUCCESS) return c;
        }
        transferCount_ = item->number;
        return TWCC_SUCCESS;
    }
    case ICAP_XFERMECH:
        if (item->number != TWSX_NATIVE && item->number != TWSX_MEMORY) return TWCC_BADVALUE;
        transferMech_ = static_cast<std::uint16_t>(item->number);
        return TWCC_SUCCESS;
    case ICAP_COMPRESSION:
    case ICAP_UNITS:
    case ICAP_PIXELFLAVOR:
        // One value only: setting it is fine, another is not.
        return item->number == 0 ? std::uint16_t{TWCC_SUCCESS} : std::uint16_t{TWCC_BADVALUE};
    default: return TWCC_CAPBADOPERATION;
    }
}

std::uint16_t TwainSession::ResetCap(std::uint16_t cap) {
    switch (cap) {
    case CAP_XFERCOUNT: {
        const std::vector<std::uint16_t> own = source_->SupportedCaps();
        if (std::find(own.begin(), own.end(), CAP_XFERCOUNT) != own.end()) source_->Reset(CAP_XFERCOUNT);
        transferCount_ = source_->DefaultTransferCount();
        return TWCC_SUCCESS;
    }
    case ICAP_XFERMECH: transferMech_ = TWSX_NATIVE; return TWCC_SUCCESS;
    case ICAP_COMPRESSION:
    case ICAP_UNITS:
    case ICAP_PIXELFLAVOR: return TWCC_SUCCESS;
    case CAP_SUPPORTEDCAPS:
    case CAP_UICONTROLLABLE: return TWCC_CAPBADOPERATION;
    default: return source_->Reset(cap);
    }
}

// Handles all capability messages in three steps: carry out a SET or RESET, look the record up
// again, and shape it to what the message asks for. The size of the answer is known only at the
// end, so it is allocated last, unlike in the other handlers.
Bytes TwainSession::Capability(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc) {
    const std::uint32_t msg = PayloadMSG(req);
    if (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT && msg != MSG_SET && msg != MSG_RESET &&
        msg != MSG_QUERYSUPPORT) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    // The answer: the capability id alone until a record is known.
    twain::Capability answer;
    std::uint16_t c = TWCC_SUCCESS;
    bool rounded = false, haveRecord = false;
    if (len < CAP_GET_REQUEST_MIN) {
        c = TWCC_BADVALUE;
    } else {
        answer.cap = LoadU16(req + OFF_CAP_CAP);
        // Keeps GetCap and SetCap from being reached without a source: TWCC_SEQERROR skips both
        // the change and the look-up below.
        if (state_ < STATE_DS_OPEN) c = TWCC_SEQERROR;
    }
    if (c == TWCC_SUCCESS && (msg == MSG_SET || msg == MSG_RESET)) {
        // Capabilities are negotiated before the source is enabled.
        if (state_ != STATE_DS_OPEN) {
            c = TWCC_SEQERROR;
        } else if (msg == MSG_SET) {
            twain::Capability value;
            if (ReadCapability(req + DATA, len - DATA, &value) != CapReadError::None)
                c = TWCC_BADVALUE;
            else
                c = SetCap(value, &rounded);
        } else {
            c = ResetCap(answer.cap);
        }
    }
    if (c == TWCC_SUCCESS ||
        ((msg == MSG_SET || msg == MSG_RESET) && c != TWCC_SEQERROR && len >= CAP_GET_REQUEST_MIN)) {
        // A refused SET still shows the value as it stands.
        twain::Capability record;
        // Read after the change, so a SET or RESET is answered with the value now in force, which
        // may be a rounded one.
        const std::uint16_t g = GetCap(answer.cap, &record);
        if (g == TWCC_SUCCESS) {
            haveRecord = true;
            if (msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT) {
                const CapItem* item = msg == MSG_GETCURRENT ? CurrentItem(record) : DefaultItem(record);
                if (item) record = AsOneValue(record, *item);  // an array stays whole
            } else if (msg == MSG_QUERYSUPPORT) {
                // The answer is the set of operation flags in one number, not a value of the
                // capability.
                record = twain::Capability::One(answer.cap, TWTY_INT32, CapItem::Of(record.support));
            }
            answer = std::move(record);
        } else if (c == TWCC_SUCCESS) {
            // Reached only when nothing had failed before, so a refused SET or RESET keeps its own
            // reason even if the look-up fails as well.
            c = g;
        }
    }
    if (msg == MSG_QUERYSUPPORT && c == TWCC_CAPUNSUPPORTED && len >= CAP_GET_REQUEST_MIN) {
        // Not supported: it takes no message at all.
        answer = twain::Capability::One(answer.cap, TWTY_INT32, CapItem::Of(0));
        haveRecord = true;
        c = TWCC_SUCCESS;
    }
    // Must follow the replacements above, because the size depends on the record that is finally
    // sent. Without a record, only the head with the capability id goes out.
    const std::uint32_t size = haveRecord ? DATA + CapRecordSize(answer) : DATA + CAP_RECORD_HEAD;
    Bytes a = NewAnswer(req, size);
    if (a.empty()) return a;
    if (haveRecord) {
        WriteCapability(a.data() + DATA, answer);
    } else {
        StoreU16(a.data() + OFF_CAP_CAP, answer.cap);
    }
    // A failure goes before rounding. TWRC_CHECKSTATUS tells the server that the SET worked with
    // another value than the one asked for, which it finds in the record.
    if (c != TWCC_SUCCESS)
        Fail(rc, cc, c);
    else if (rounded)
        *rc = TWRC_CHECKSTATUS;
    return a;
}

// Reads or changes the scan frame. Changes need a source that is open but not yet enabled; reading
// is allowed in the later states too.
Bytes TwainSession::ImageLayout(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc) {
    const std::uint32_t msg = PayloadMSG(req);
    if (msg != MSG_GET && msg != MSG_GETDEFAULT && msg != MSG_SET && msg != MSG_RESET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, LAYOUT_MESSAGE_SIZE);
    if (a.empty()) return a;
    std::uint8_t* m = a.data();
    if (state_ < STATE_DS_OPEN || ((msg == MSG_SET || msg == MSG_RESET) && state_ != STATE_DS_OPEN)) {
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    std::uint16_t c = TWCC_SUCCESS;
    bool rounded = false;
    if (msg == MSG_SET) {
        if (len < LAYOUT_MESSAGE_SIZE) {
            c = TWCC_BADVALUE;
        } else {
            Frame f;
            f.left = LoadFix32(req + OFF_LAYOUT_FRAME);
            f.top = LoadFix32(req + OFF_LAYOUT_FRAME + 4);
            f.right = LoadFix32(req + OFF_LAYOUT_FRAME + 8);
            f.bottom = LoadFix32(req + OFF_LAYOUT_FRAME + 12);
            // An empty or reversed frame never reaches the source: left 2 with right 2 is refused,
            // and so is top 5 with bottom 3.
            c = f.left < f.right && f.top < f.bottom ? source_->SetFrame(f, &rounded) : std::uint16_t{TWCC_BADVALUE};
        }
    } else if (msg == MSG_RESET || msg == MSG_GETDEFAULT) {
        // The default frame is the one a reset gives; GETDEFAULT must not
        // change the current one.
        Frame keep;
        // The source offers no direct way to ask for its default frame. It is found by saving the
        // current frame, resetting, reading the result and, for MSG_GETDEFAULT, setting the saved
        // frame again.
        source_->GetFrame(&keep);
        c = source_->ResetFrame();
        if (msg == MSG_GETDEFAULT) {
            Frame def;
            source_->GetFrame(&def);
            bool ignored = false;
            source_->SetFrame(keep, &ignored);
            StoreFix32(m + OFF_LAYOUT_FRAME, def.left);
            StoreFix32(m + OFF_LAYOUT_FRAME + 4, def.top);
            StoreFix32(m + OFF_LAYOUT_FRAME + 8, def.right);
            StoreFix32(m + OFF_LAYOUT_FRAME + 12, def.bottom);
            StoreU32(m + OFF_LAYOUT_DOCUMENT, 1);
            StoreU32(m + OFF_LAYOUT_PAGE, 1);
            StoreU32(m + OFF_LAYOUT_FRAMENO, 1);
            if (c != TWCC_SUCCESS) Fail(rc, cc, c);
            return a;
        }
    }
    // Read back from the source in each case, so the answer to a SET shows the frame as adjusted,
    // and that to a refused SET the frame still in force.
    Frame f;
    source_->GetFrame(&f);
    StoreFix32(m + OFF_LAYOUT_FRAME, f.left);
    StoreFix32(m + OFF_LAYOUT_FRAME + 4, f.top);
    StoreFix32(m + OFF_LAYOUT_FRAME + 8, f.right);
    StoreFix32(m + OFF_LAYOUT_FRAME + 12, f.bottom);
    StoreU32(m + OFF_LAYOUT_DOCUMENT, 1);
    StoreU32(m + OFF_LAYOUT_PAGE, 1);
    StoreU32(m + OFF_LAYOUT_FRAMENO, 1);
    if (c != TWCC_SUCCESS)
        Fail(rc, cc, c);
    else if (rounded)
        *rc = TWRC_CHECKSTATUS;
    return a;
}

// ---------------------------------------------------------------- enable and pages

bool TwainSession::StartNextPage(std::uint16_t* cc) {
    *cc = TWCC_SUCCESS;
    // False has two meanings that the callers tell apart by cc: TWCC_SUCCESS means there are no
    // more documents, anything else is why the start failed. The test of noDocuments comes first,
    // so running out of paper is not taken for an error.
    PageShape shape;
    bool noDocuments = false;
    const std::uint16_t c = source_->StartPage(&shape, &noDocuments);
    if (noDocuments) return false;
    if (c != TWCC_SUCCESS) {
        *cc = c;
        return false;
    }
    // The page reads its rows through this plain pointer, so it has to be cleared before source_
    // is destroyed.
    page_.Begin(source_.get(), shape);
    encoder_.BeginPage(CommittedLevel());
    return true;
}

void TwainSession::EndBatch() {
    closeRelay_.Disarm();
    pending_ = 0;
    page_.Clear();
    source_->EndBatch();
}

Bytes TwainSession::UserInterface(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc,
                                  Reply* reply) {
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
    if (have > DATA) std::memcpy(a.data() + DATA, req + DATA, have - DATA);
    if (len < UI_MESSAGE_SIZE) {
        Fail(rc, cc, TWCC_BADVALUE);
    } else if (msg == MSG_ENABLEDS) {
        if (state_ != STATE_DS_OPEN) {
            Fail(rc, cc, TWCC_SEQERROR);
            return a;
        }
        // -1 is "as many as there are": the feeder's pages, or one page of
        // a flatbed. Asked before the scan starts, while the device still
        // answers questions about its options.
        const std::int32_t pages = transferCount_ == -1 && !source_->FeederEnabled() ? 1 : transferCount_;
        source_->SetUserInterface(LoadU16(req + OFF_UI_SHOWUI) != 0, LoadU32(req + OFF_UI_WINDOW));
        source_->SetTransferMechanism(transferMech_);
        // The first page starts on a thread of its own: the answer goes now,
        // the ready notification (or the close request, when no page
        // comes) once the source has its page.
        if (LaunchStart(req, pages)) return a;
        // Without one, the first page starts now, so that its shape is known
        // when the server asks and an empty feeder shows at once.
        std::uint16_t why = TWCC_SUCCESS;
        const bool started = StartNextPage(&why);
        if (!started && source_->CloseRequested()) {
            // Enabled, but no page follows: the server is told to close.
            source_->EndBatch();
            state_ = STATE_DS_ENABLED;
            reply->closeRequest = true;
            return a;
        }
        if (!started) {
            source_->EndBatch();
            Fail(rc, cc, why == TWCC_SUCCESS ? TWCC_NOMEDIA : why);
            return a;
        }
        pending_ = pages;
        state_ = STATE_DS_ENABLED;
        reply->xferReady = true;
    } else if (state_ != STATE_DS_ENABLED) {
        Fail(rc, cc, TWCC_SEQERROR);
    } else {
        // A start on its way is cancelled: no notification follows, and the
        // source ends its batch once the start returns.
        start_.Cancel();
        closeRelay_.Disarm();
        state_ = STATE_DS_OPEN;
    }
    return a;
}

bool TwainSession::LaunchStart(const std::uint8_t* req, std::int32_t pages) {
    if (!writer_ || start_.Running()) return false;
    pending_ = pages;
    const std::uint32_t sub = PayloadSubchannel(req), seq = PayloadSeqNum(req);
    Bytes ready = NotificationAt(sub, seq, MSG_XFERREADY, STATE_XFER_READY);
    Bytes closing = NotificationAt(sub, seq, MSG_CLOSEDSREQ, STATE_DS_ENABLED);
    // A close request once the page is ready: the server then ends the
    // transfer (MSG_ENDXFER, MSG_RESET) and disables the source.
    Bytes later = NotificationAt(sub, seq, MSG_CLOSEDSREQ, STATE_XFER_READY);
    if (ready.empty() || closing.empty() || later.empty()) {
        pending_ = 0;
        return false;
    }
    closeRelay_.Arm(std::move(later), writer_);
    if (!start_.Launch(source_.get(), std::move(ready), std::move(closing), writer_, closeRelay_.Opener())) {
        closeRelay_.Disarm();
        pending_ = 0;
        return false;
    }
    state_ = STATE_DS_ENABLED;
    return true;
}

void TwainSession::SettleStart() {
    if (!start_.Running() || !start_.Done() || !start_.Wait(0)) return;
    const StartResult r = start_.Result();
    const bool cancelled = start_.Cancelled();
    start_.Clear();
    const bool page = r.cc == TWCC_SUCCESS && !r.noDocuments;
    if (page && !cancelled) {
        page_.Begin(source_.get(), r.shape);
        encoder_.BeginPage(CommittedLevel());
        state_ = STATE_XFER_READY;
        return;
    }
    if (page) source_->EndPage(true);
    closeRelay_.Disarm();
    source_->EndBatch();
    pending_ = 0;
    if (cancelled) return;
    // The server was told to close; DAT_STATUS tells why no page came.
    lastCondition_ = r.closeRequested ? std::uint16_t{TWCC_SUCCESS} : r.noDocuments ? TWCC_NOMEDIA : r.cc;
}

// While a start runs, only what needs no source is answered at once: the
// source takes no other call then, except capabilities from one that says
// it may. A close of the source always waits.
bool TwainSession::WaitsForStart(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg) const {
    // A cancelled start still holds the source enabled until it is taken in.
    if (start_.Done() || start_.Cancelled()) return !(dg == DG_CONTROL && dat == DAT_STATUS);
    if (dg == DG_CONTROL && dat == DAT_IDENTITY) return msg == MSG_CLOSEDS;
    if (dg == DG_CONTROL && (dat == DAT_STATUS || dat == DAT_PARENT || dat == DAT_SETUPMEMXFER)) return false;
    if (dg == DG_CONTROL && dat == DAT_USERINTERFACE) return false;
    if (dg == DG_CONTROL && dat == DAT_PENDINGXFERS) return false;
    if (dg == DG_IMAGE && (dat == DAT_IMAGEINFO || dat == DAT_IMAGEMEMXFER || dat == DAT_IMAGENATIVEXFER))
        return false;  // state 5: refused as ever
    return !(source_ && source_->AnswersWhileStarting());
}

// Moves from page to page. With a count of 3, the first two MSG_ENDXFER answer 2 and 1 with the
// next page started, and the third answers 0 and returns to STATE_DS_ENABLED.
Bytes TwainSession::PendingXfers(const std::uint8_t* req, std::uint32_t, std::uint16_t* rc, std::uint16_t* cc) {
    const std::uint32_t msg = PayloadMSG(req);
    if (msg != MSG_ENDXFER && msg != MSG_GET && msg != MSG_RESET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, PENDING_ANSWER_SIZE);
    if (a.empty()) return a;
    bool ok = false;
    if (msg == MSG_ENDXFER && (state_ == STATE_XFER_READY || state_ == STATE_XFERRING)) {
        // The page is done with, transferred or not; the next one follows.
        const bool abandoned = !(state_ == STATE_XFERRING && page_.Started() && pageComplete_);
        // The source hears whether the page was delivered whole. A memory transfer ended after two
        // of five strips is abandoned, and so is a page that was never fetched.
        source_->EndPage(abandoned);
        page_.Clear();
        // -1 is not counted down, so such a batch goes on until StartNextPage finds no further
        // page.
        if (pending_ > 0) --pending_;
        std::uint16_t why = TWCC_SUCCESS;
        if (pending_ != 0 && !StartNextPage(&why)) {
            // An empty feeder ends the batch; so does a failed start, which
            // DAT_STATUS then tells.
            EndBatch();
            *cc = why;
        }
        if (pending_ == 0) EndBatch();
        // Decided by the count after the next start was tried, since a start that fails sets it to
        // 0.
        state_ = pending_ != 0 ? STATE_XFER_READY : STATE_DS_ENABLED;
        pageComplete_ = false;
        ok = true;
    } else if (msg == MSG_GET && state_ >= STATE_DS_OPEN) {
        ok = true;
    } else if (msg == MSG_RESET && state_ == STATE_XFER_READY) {
        // Gives up the started page and all that would follow. While a page is being transferred
        // this is refused, and MSG_ENDXFER has to come first.
        source_->EndPage(true);
        EndBatch();
        state_ = STATE_DS_ENABLED;
        ok = true;
    }
    if (!ok) {
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    // An unknown number goes out as 0xFFFFFFFF, the unsigned form of -1. Outside the transfer
    // states the count is 0.
    StoreU32(a.data() + OFF_PENDING_COUNT, state_ >= STATE_XFER_READY ? static_cast<std::uint32_t>(pending_) : 0);
    return a;
}

// Returns the condition that Handle kept from the request before. It works in every state and does
// not clear the value, so asking twice gives the same answer.
Bytes TwainSession::Status(const std::uint8_t* req, std::uint32_t, std::uint16_t*, std::uint16_t* cc) {
    if (PayloadMSG(req) != MSG_GET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, STATUS_ANSWER_SIZE);
    if (!a.empty()) StoreU16(a.data() + OFF_STATUS_CONDITION, lastCondition_);
    return a;
}

Bytes TwainSession::ImageInfo(const std::uint8_t* req, std::uint32_t, std::uint16_t* rc, std::uint16_t* cc) {
    if (PayloadMSG(req) != MSG_GET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, IMAGEINFO_ANSWER_SIZE);
    if (a.empty()) return a;
    if ((state_ != STATE_XFER_READY && state_ != STATE_XFERRING) || !page_.Started()) {
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    const PageShape& s = page_.Shape();
    std::uint8_t* m = a.data();
    const bool rgb = s.pixelType == TWPT_RGB;
    StoreU32(m + OFF_INFO_XRES, s.xDpi);
    StoreU32(m + OFF_INFO_YRES, s.yDpi);
    StoreU32(m + OFF_INFO_WIDTH, s.width);
    StoreU32(m + OFF_INFO_LENGTH, static_cast<std::uint32_t>(s.height));
    StoreU16(m + OFF_INFO_SAMPLES, rgb ? 3 : 1);
    StoreU16(m + OFF_INFO_BITS_PER_SAMPLE, rgb ? s.bitsPerPixel / 3 : s.bitsPerPixel);
    StoreU16(m + OFF_INFO_BITS_PER_PIXEL, s.bitsPerPixel);
    StoreU16(m + OFF_INFO_PIXELTYPE, s.pixelType);
    StoreU32(m + OFF_INFO_PAGE, s.page);
    StoreU32(m + OFF_INFO_SEED, s.seed);
    return a;
}

Bytes TwainSession::SetupMemory(const std::uint8_t* req, std::uint32_t, std::uint16_t* rc, std::uint16_t* cc) {
    if (PayloadMSG(req) != MSG_GET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    Bytes a = NewAnswer(req, SETUPMEM_ANSWER_SIZE);
    if (a.empty()) return a;
    if (state_ < STATE_DS_OPEN) {
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    // At least one row of the page when it is known.
    const std::uint32_t row = page_.Started() ? page_.Shape().RowBytes() : 1;
    // All three sizes have to hold at least one row. A row of 7,500 bytes leaves the preferred
    // size at 262,144, while one of 300,000 bytes raises it to 300,000.
    StoreU32(a.data() + OFF_SETUPMEM_MIN, row);
    StoreU32(a.data() + OFF_SETUPMEM_MAX, row > kStripMax ? row : kStripMax);
    StoreU32(a.data() + OFF_SETUPMEM_PREFERRED, row > kStripPreferred ? row : kStripPreferred);
    return a;
}

Bytes TwainSession::MemoryTransfer(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc) {
    if (PayloadMSG(req) != MSG_GET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    const bool allowed = (state_ == STATE_XFER_READY || (state_ == STATE_XFERRING && !pageComplete_)) &&
                         page_.Started() && transferMech_ == TWSX_MEMORY;
    if (!allowed) {
        Bytes a = NewAnswer(req, MEM_ANSWER_HEAD_SIZE);
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    std::uint32_t want = OptionalU32(req, len, OFF_MEMREQ_SIZE);
    if (want == 0) want = kStripPreferred;
    if (want > kStripMax) want = kStripMax;
    Strip strip;
    if (!ahead_.Take(want, &page_, &strip)) ReadStrip(&page_, want, &strip);
    // A page that ended before its first row was never scanned: it fails,
    // as its native transfer does, instead of passing as a page of no rows.
    if (strip.cc == TWCC_SUCCESS && strip.last && strip.count == 0 && strip.firstRow == 0) strip.cc = TWCC_BUMMER;
    if (strip.cc != TWCC_SUCCESS) {
        // The page is lost; the server ends it with MSG_ENDXFER.
        Bytes a = NewAnswer(req, MEM_ANSWER_HEAD_SIZE);
        FailTransfer(rc, cc, strip.cc);
        return a;
    }
    // While this strip is compressed and its answer written, the next
    // strip's rows are read, so that a slow device goes on scanning
    // meanwhile and a fast one is read while this strip is deflated.
    if (!strip.last && source_ && source_->ReadsOnAnyThread()) ahead_.Start(&page_, want);
    EncodeStrip(&encoder_, kMemoryPiece, &strip);
    const std::vector<std::uint8_t>& body = strip.encoded ? strip.record : strip.rows;
    Bytes a =
        TransferAnswer(req, MEM_ANSWER_HEAD_SIZE, body.data(), static_cast<std::uint32_t>(body.size()), strip.encoded);
    if (a.empty()) {
        // These rows are lost with the page; the server ends it.
        a = NewAnswer(req, MEM_ANSWER_HEAD_SIZE);
        Fail(rc, cc, TWCC_LOWMEMORY);
        return a;
    }
    std::uint8_t* m = a.data();
    const PageShape& s = page_.Shape();
    StoreU16(m + OFF_MEM_COMPRESSION, strip.encoded ? MEM_COMPRESSION_ENCODED : std::uint16_t{TWCP_NONE});
    StoreU32(m + OFF_MEM_BYTESPERROW, s.RowBytes());
    StoreU32(m + OFF_MEM_COLUMNS, s.width);
    StoreU32(m + OFF_MEM_ROWS, strip.count);
    StoreU32(m + OFF_MEM_XOFFSET, 0);
    StoreU32(m + OFF_MEM_YOFFSET, strip.firstRow);
    StoreU32(m + OFF_MEM_BYTESWRITTEN, static_cast<std::uint32_t>(strip.rows.size()));
    state_ = STATE_XFERRING;
    if (strip.last) {
        pageComplete_ = true;
        *rc = TWRC_XFERDONE;
    }
    return a;
}

Bytes TwainSession::NativeTransfer(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc) {
    if (PayloadMSG(req) != MSG_GET) {
        *cc = TWCC_BADPROTOCOL;
        return {};
    }
    if (state_ != STATE_XFER_READY || !page_.Started() || transferMech_ != TWSX_NATIVE) {
        Bytes a = NewAnswer(req, XFER_ANSWER_HEAD_SIZE);
        Fail(rc, cc, TWCC_SEQERROR);
        return a;
    }
    // A DIB has no form for 16 bits a sample (16 and 48 bits a pixel are
    // 5-5-5 colour and nothing): such pages go by memory transfer.
    if (page_.Shape().bitsPerPixel == 16 || page_.Shape().bitsPerPixel == 48) {
        Bytes a = NewAnswer(req, XFER_ANSWER_HEAD_SIZE);
        Fail(rc, cc, TWCC_BADVALUE);
        return a;
    }
    const PageShape& s = page_.Shape();
    const std::uint32_t stride = DibStride(s.width, s.bitsPerPixel);
    const std::uint32_t head = DibHeadSize(s.bitsPerPixel);
    // A page whose first rows already left in a transfer that failed cannot
    // be sent again.
    std::uint16_t c = page_.RowsDone() > 0 ? std::uint16_t{TWCC_OPERATIONERROR} : std::uint16_t{TWCC_SUCCESS};
    std::uint32_t height = s.height >= 0 ? static_cast<std::uint32_t>(s.height) : 0;
    const std::uint32_t chunk = OptionalU32(req, len, OFF_NATIVEREQ_CHUNK);
    const bool streamed = chunk != 0 && writer_;
    // A page of unknown length is gathered first (it stays gathered for a
    // transfer asked again), as large as one answer may be, or a DIB when
    // it streams.
    if (c == TWCC_SUCCESS && s.height < 0)
        c = page_.Gather(streamed ? kDibMax : kWholeAnswerMax - XFER_ANSWER_HEAD_SIZE, &height);
    // Sizes from the page's parameters, before anything is read.
    const std::uint64_t size = head + std::uint64_t{stride} * height;
    if (c == TWCC_SUCCESS && (height == 0 || stride == 0 || size > kDibMax)) c = TWCC_BUMMER;
    if (c == TWCC_SUCCESS && !streamed && XFER_ANSWER_HEAD_SIZE + size > kWholeAnswerMax) c = TWCC_LOWMEMORY;
    Bytes a;
    if (c == TWCC_SUCCESS)
        a = streamed ? StreamPage(req, chunk, height, &c) : WholePage(req, height, &c);
    if (c != TWCC_SUCCESS) {
        a = NewAnswer(req, XFER_ANSWER_HEAD_SIZE);
        FailTransfer(rc, cc, c);
        return a;
    }
    StoreU32(a.data() + OFF_XFER_PAGE, s.page);
    StoreU32(a.data() + OFF_XFER_SEED, s.seed);
    *rc = TWRC_XFERDONE;
    pageComplete_ = true;
    state_ = STATE_XFERRING;
    return a;
}

Bytes TwainSession::WholePage(const std::uint8_t* req, std::uint32_t height, std::uint16_t* cc) {
    const PageShape& s = page_.Shape();
    const std::uint32_t stride = DibStride(s.width, s.bitsPerPixel);
    std::uint32_t size = DibHeadSize(s.bitsPerPixel) + stride * height;
    // The answer is the one block of the page: the DIB is made in it, and a
    // compressed page's record takes its place there. Had before a row is
    // read, so that a page without memory can be asked for again.
    Bytes a = NewAnswer(req, XFER_ANSWER_HEAD_SIZE + size, false);
    if (a.empty()) {
        *cc = TWCC_LOWMEMORY;
        return a;
    }
    std::memset(a.data() + TWAIN_HEADER_SIZE, 0, XFER_ANSWER_HEAD_SIZE - TWAIN_HEADER_SIZE);
    std::uint8_t* dib = a.data() + OFF_XFER_DIB;
    const std::uint32_t head = WriteDibHead(dib, s.width, height, s.bitsPerPixel, s.xDpi, s.yDpi);
    std::uint32_t rows = 0;
    // Bottom-up: row y of the page goes to row height - 1 - y of the DIB.
    while (rows < height) {
        std::uint32_t got = 0;
        *cc = page_.ReadDibRows(1, stride, dib + head + std::size_t{height - 1 - rows} * stride, &got);
        if (*cc != TWCC_SUCCESS) return {};
        if (got == 0) break;
        ++rows;
    }
    if (rows == 0) {
        *cc = TWCC_BUMMER;
        return {};
    }
    if (rows < height) {
        // A device that ended early: the page is as long as its rows.
        std::memmove(dib + head, dib + head + std::size_t{height - rows} * stride, std::size_t{rows} * stride);
        WriteDibHead(dib, s.width, rows, s.bitsPerPixel, s.xDpi, s.yDpi);
        size = head + stride * rows;
    }
    const std::uint64_t digest = Fnv1a64(dib, size);
    std::vector<std::uint8_t> record;
    const bool encoded = encoder_.Encode(dib, size, kNativePiece, &record);
    std::uint32_t carried = size;
    if (encoded) {
        // Smaller than the DIB it replaces, so it fits where the DIB was.
        carried = static_cast<std::uint32_t>(record.size());
        std::memcpy(dib, record.data(), carried);
        if (corruptEncoded_) CorruptEncoded(dib, carried);
        StoreU16(a.data() + OFF_XFER_ENCODING, XFER_ENCODED);
    }
    a.Shrink(XFER_ANSWER_HEAD_SIZE + carried);
    StoreU32(a.data() + OFF_PAYLOAD_LENGTH, a.size());
    StoreU32(a.data() + OFF_XFER_DIB_SIZE, size);
    StoreU32(a.data() + OFF_XFER_DIGEST, static_cast<std::uint32_t>(digest));
    StoreU32(a.data() + OFF_XFER_DIGEST + 4, static_cast<std::uint32_t>(digest >> 32));
    return a;
}

Bytes TwainSession::StreamPage(const std::uint8_t* req, std::uint32_t chunk, std::uint32_t height,
                               std::uint16_t* cc) {
    const PageShape& s = page_.Shape();
    const std::uint32_t stride = DibStride(s.width, s.bitsPerPixel);
    const std::uint32_t head = DibHeadSize(s.bitsPerPixel);
    const std::uint32_t size = head + stride * height;
    if (chunk > kChunkMax) chunk = kChunkMax;
    const std::uint32_t perChunk = chunk / stride > 0 ? chunk / stride : 1;
    // One message's rows, read from the page's row first on, in a block
    // that serves every message of the page (a fresh one a message would be
    // faulted in page by page each time).
    struct Rows {
        Bytes m;
        std::uint32_t size = 0;  // of the message in m
        std::uint32_t lead = 0, n = 0, got = 0;
        std::uint16_t cc = TWCC_SUCCESS;
    };
    auto read = [&](Rows* r, std::uint32_t first) {
        const std::uint64_t from = platform::MonotonicMicros();
        r->lead = first == 0 ? head : 0;
        r->n = height - first < perChunk ? height - first : perChunk;
        r->size = CHUNK_HEAD_SIZE + r->lead + r->n * stride;
        r->got = 0;
        r->cc = TWCC_SUCCESS;
        if (r->m.empty()) r->m = Bytes::Allocate(CHUNK_HEAD_SIZE + head + perChunk * stride, false);
        if (r->m.empty()) {
            r->cc = TWCC_LOWMEMORY;
            return;
        }
        std::uint8_t* data = r->m.data() + OFF_CHUNK_DATA;
        if (r->lead) WriteDibHead(data, s.width, height, s.bitsPerPixel, s.xDpi, s.yDpi);
        // What a slow device made meanwhile leaves after a short while,
        // not once a whole message of it is there.
        r->cc = page_.ReadDibRows(r->n, stride, data + r->lead, &r->got, from + kPieceWaitMicros);
    };
    // The stream's check: CRC-32, seven times as fast here as the FNV-1a
    // digest of a page in one answer, which took a third of a page's time.
    uLong digest = crc32(0, nullptr, 0);
    std::uint32_t at = 0, rows = 0;
    std::vector<std::uint8_t> record;
    Rows current, next;
    // Declared after what it fills, so that it is waited for first.
    AheadTask ahead;
    read(&current, 0);
    for (;;) {
        if (current.cc != TWCC_SUCCESS) {
            *cc = current.cc;
            return {};
        }
        if (current.got == 0 && rows == 0) {
            *cc = TWCC_BUMMER;
            return {};
        }
        std::uint8_t* data = current.m.data() + OFF_CHUNK_DATA;
        std::uint32_t sent = current.got;
        if (sent == 0) {
            // A device that ends before the height it announced: the head
            // has left already, so the rest of the page is paper (white).
            std::memset(data + current.lead, 0xFF, std::size_t{current.n} * stride);
            sent = current.n;
        }
        // While this message is compressed and written, the next one's rows
        // are read.
        const bool more = rows + sent < height;
        const bool overlap = more && source_->ReadsOnAnyThread();
        const std::uint32_t nextFirst = rows + sent;
        const bool aheadStarted = overlap && ahead.Start([&read, &next, nextFirst] { read(&next, nextFirst); });
        std::uint8_t* m = current.m.data();
        WriteTwainHeader(m, current.size, PayloadSubchannel(req), PayloadSeqNum(req), PA_PAGE_DATA,
                         PayloadDG(req), PayloadDAT(req), PayloadMSG(req), TWRC_SUCCESS, TWCC_SUCCESS,
                         STATE_XFERRING);
        const std::uint32_t bytes = current.lead + sent * stride;
        digest = crc32(digest, data, bytes);
        std::uint32_t carried = bytes;
        std::uint16_t encoding = 0;
        if (encoder_.Encode(data, bytes, kNativePiece, &record)) {
            carried = static_cast<std::uint32_t>(record.size());
            std::memcpy(data, record.data(), carried);
            if (corruptEncoded_) CorruptEncoded(data, carried);
            encoding = XFER_ENCODED;
        }
        const std::uint32_t length = CHUNK_HEAD_SIZE + carried;
        StoreU32(m + OFF_PAYLOAD_LENGTH, length);
        StoreU32(m + OFF_CHUNK_AT, at);
        StoreU32(m + OFF_CHUNK_BYTES, bytes);
        StoreU16(m + OFF_CHUNK_ENCODING, encoding);
        StoreU16(m + OFF_CHUNK_RESERVED, 0);
        if (!writer_(m, length)) {
            *cc = TWCC_OPERATIONERROR;
            return {};
        }
        at += bytes;
        rows += sent;
        if (!more) break;
        if (aheadStarted)
            ahead.Wait();
        else
            read(&next, rows);
        std::swap(current, next);
    }
    Bytes a = NewAnswer(req, XFER_ANSWER_HEAD_SIZE);
    if (a.empty()) {
        *cc = TWCC_LOWMEMORY;
        return a;
    }
    StoreU32(a.data() + OFF_XFER_DIB_SIZE, size);
    StoreU16(a.data() + OFF_XFER_ENCODING, XFER_STREAMED);
    StoreU32(a.data() + OFF_XFER_DIGEST, static_cast<std::uint32_t>(digest));
    StoreU32(a.data() + OFF_XFER_DIGEST + 4, 0);
    return a;
}

// Lays out an answer as header, zeroed fields and body. The head counts from the start of the
// message and must be at least TWAIN_HEADER_SIZE, or the subtraction below would wrap. An empty
// result means no memory.
Bytes TwainSession::TransferAnswer(const std::uint8_t* req, std::uint32_t head, const std::uint8_t* body,
                                   std::uint32_t size, bool encoded) {
    // Every byte is written here or by the caller, so the block need not be
    // cleared first.
    Bytes a = NewAnswer(req, head + size, false);
    if (a.empty()) return a;
    std::memset(a.data() + TWAIN_HEADER_SIZE, 0, head - TWAIN_HEADER_SIZE);
    if (size != 0) std::memcpy(a.data() + head, body, size);
    // Changes only the copy in the answer; the rows, the record and the digest made from them keep
    // their values.
    if (encoded && corruptEncoded_) CorruptEncoded(a.data() + head, size);
    return a;
}

Bytes TwainSession::XferReadyNotification(std::uint32_t subchannel, std::uint32_t seqNum) {
    // A page starting on its own thread is taken in first.
    if (start_.Running() && start_.Wait(kStartWaitBoundMs)) SettleStart();
    state_ = STATE_XFER_READY;
    return Notification(subchannel, seqNum, MSG_XFERREADY);
}

// Leaves the state alone: the source stays enabled until the server disables it.
Bytes TwainSession::CloseRequestNotification(std::uint32_t subchannel, std::uint32_t seqNum) {
    return Notification(subchannel, seqNum, MSG_CLOSEDSREQ);
}

Bytes TwainSession::Notification(std::uint32_t subchannel, std::uint32_t seqNum, std::uint16_t msg) {
    return NotificationAt(subchannel, seqNum, msg, state_);
}

Bytes TwainSession::NotificationAt(std::uint32_t subchannel, std::uint32_t seqNum, std::uint16_t msg,
                                   std::uint16_t state) {
    Bytes n = Bytes::Allocate(NOTIFY_MESSAGE_SIZE);
    if (n.empty()) return n;
    WriteTwainHeader(n.data(), NOTIFY_MESSAGE_SIZE, subchannel, seqNum, PA_NOTIFY, DG_CONTROL, DAT_NULL, msg,
                     TWRC_SUCCESS, TWCC_SUCCESS, state);
    StoreU32(n.data() + OFF_NOTIFY_SOURCE, sourceId_);
    StoreU32(n.data() + OFF_NOTIFY_PENDING, static_cast<std::uint32_t>(pending_));
    return n;
}

}  // namespace orvan::refproxy
