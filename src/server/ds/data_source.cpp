/*
 * Answers a TWAIN application's calls by carrying most of them over a channel to a source on the
 * client. Entry checks triplet, state and data, then picks a handler, which sends a request with
 * Ask and turns the answer back into the application's record. Three fields tie the calls
 * together: state_ decides what is allowed, condition_ keeps the last failure's reason for
 * DAT_STATUS, and broken_ marks a client that stopped answering. Notifications come the other way
 * through OnNotification and Notify and can overlap a request, hence the atomic state and the
 * locked event queue.
 */
#include "server/ds/data_source.h"

#include <cstring>

#include "protocol/twain_data.h"
#include "server/ds/ds_log.h"
#include "version.h"

namespace orvan::ds {

using namespace orvan::twain;

namespace {

// Null until SetManagerEntryPoints, then the copy below, so the caller's record need not outlive
// that call.
const TW_ENTRYPOINT* g_entryPoints = nullptr;
TW_ENTRYPOINT g_entryPointsCopy{};

// Cuts the name to size - 1 bytes and fills the rest with zeros, so the field always ends in one
// and holds no leftover bytes: 40 characters into a 34-byte field leave 33 and a zero. A size of 0
// would wrap.
void CopyName(char* to, std::size_t size, const char* from) {
    std::size_t n = std::strlen(from);
    if (n >= size) n = size - 1;
    std::memcpy(to, from, n);
    std::memset(to + n, 0, size - n);
}

// The return code a MSG_CLOSEDSM is sent with when a Subchannel is cleared:
// the driver answers such a request itself, keeping the code, once no proxy
// serves the Subchannel, while a proxy answers with a TWRC of its own.
constexpr TW_UINT16 CLEARING_MARK = 0xC1EA;
// MSG_CLOSEDSM requests sent to clear one Subchannel: one for each time the
// ended process opened the manager on it, then one that the driver answers.
constexpr int MAX_CLEARING_CLOSES = 8;

// Whether an operation counts as needing the client. The ones excluded are answered here and go on
// working when the source is broken. MSG_GET of DAT_IDENTITY is also answered here but counts as
// carried, so Entry makes an exception for it.
bool Carried(std::uint32_t dg, std::uint16_t dat) {
    return !(dg == DG_CONTROL && (dat == DAT_STATUS || dat == DAT_EVENT || dat == DAT_ENTRYPOINT ||
                                  dat == DAT_CALLBACK || dat == DAT_CALLBACK2));
}

// The requests have 32 bits for a window. Windows handles have no more than 32 significant bits,
// so the cut loses nothing.
std::uint32_t Window32(std::uintptr_t w) { return static_cast<std::uint32_t>(w); }

}  // namespace

void SetManagerEntryPoints(const TW_ENTRYPOINT& e) {
    g_entryPointsCopy = e;
    g_entryPoints = &g_entryPointsCopy;
}
const TW_ENTRYPOINT* ManagerEntryPoints() { return g_entryPoints; }

void FillDsIdentity(TW_IDENTITY* id) {
    // The source manager assigns the Id, so it has to survive the clearing of the record.
    const TW_UINT32 keep = id->Id;
    std::memset(id, 0, sizeof *id);
    id->Id = keep;
    id->Version.MajorNum = ORVAN_VERSION_MAJOR;
    id->Version.MinorNum = 0;  // the major version is what applications compare
    id->Version.Language = TWLG_ENGLISH;
    id->Version.Country = TWCY_USA;
    CopyName(id->Version.Info, sizeof id->Version.Info, ORVAN_VERSION);
    id->ProtocolMajor = 2;
    id->ProtocolMinor = 4;
    id->SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
    CopyName(id->Manufacturer, sizeof id->Manufacturer, "orvan");
    CopyName(id->ProductFamily, sizeof id->ProductFamily, "orvan");
    CopyName(id->ProductName, sizeof id->ProductName, DS_PRODUCT_NAME);
}

// The application sees only TWRC_FAILURE and asks for the reason with DAT_STATUS afterwards.
TW_UINT16 DataSource::Fail(TW_UINT16 cc) {
    condition_ = cc;
    return TWRC_FAILURE;
}

TW_UINT16 DataSource::Entry(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // The order decides the reason given: an unknown triplet is TWCC_BADPROTOCOL in any state, and
    // a known one at the wrong time is TWCC_SEQERROR.
    const StateMask allowed = AllowedStates({dg, dat, msg});
    if (allowed == 0) return Fail(TWCC_BADPROTOCOL);
    if (!AllowedIn(allowed, state())) return Fail(TWCC_SEQERROR);
    // The handlers cast data without looking at it. Null gets through for MSG_DISABLEDS and
    // DAT_PENDINGXFERS alone, whose handlers put a local record in its place.
    const bool needsData = !(dg == DG_CONTROL && dat == DAT_USERINTERFACE && msg == MSG_DISABLEDS);
    if (!data && needsData && !(dg == DG_CONTROL && dat == DAT_PENDINGXFERS)) return Fail(TWCC_BADVALUE);
    if (broken_ && Carried(dg, dat)) {
        // Only the way back to a closed source works without the client.
        if (dat == DAT_IDENTITY && msg == MSG_CLOSEDS) return CloseDs();
        if (dat == DAT_USERINTERFACE && msg == MSG_DISABLEDS) {
            // No request is sent: the state steps down here, so that the application can walk from
            // a transfer to MSG_CLOSEDS in the usual order.
            state_ = DS_OPEN;
            return TWRC_SUCCESS;
        }
        if (dat == DAT_PENDINGXFERS && (msg == MSG_ENDXFER || msg == MSG_RESET)) {
            // A count of 0 says that no page is left, so the application goes on to disable the
            // source instead of asking for another image.
            if (data) static_cast<TW_PENDINGXFERS*>(data)->Count = 0;
            state_ = DS_ENABLED;
            return TWRC_SUCCESS;
        }
        if (!(dat == DAT_IDENTITY && msg == MSG_GET)) return Fail(TWCC_CHECKDEVICEONLINE);
    }
    if (dg == DG_CONTROL) {
        switch (dat) {
        case DAT_IDENTITY:
            if (msg == MSG_GET) {
                FillDsIdentity(static_cast<TW_IDENTITY*>(data));
                return TWRC_SUCCESS;
            }
            if (msg == MSG_OPENDS) return OpenDs(origin, static_cast<TW_IDENTITY*>(data));
            // Whatever is neither MSG_GET nor MSG_OPENDS closes the source, so AllowedStates must
            // let no message but MSG_CLOSEDS come this far.
            return CloseDs();
        case DAT_ENTRYPOINT:
            SetManagerEntryPoints(*static_cast<TW_ENTRYPOINT*>(data));
            return TWRC_SUCCESS;
        case DAT_CALLBACK:
        case DAT_CALLBACK2:
            // Both records begin with the procedure.
            callback_ = *static_cast<DSMENTRYPROC*>(data);
            return TWRC_SUCCESS;
        case DAT_STATUS: {
            auto* st = static_cast<TW_STATUS*>(data);
            // Reading the condition clears it: a second DAT_STATUS in a row gets TWCC_SUCCESS.
            st->ConditionCode = condition_;
            st->Data = 0;
            condition_ = TWCC_SUCCESS;
            return TWRC_SUCCESS;
        }
        case DAT_CAPABILITY: return Capability(msg, static_cast<TW_CAPABILITY*>(data));
        case DAT_USERINTERFACE: return UserInterface(msg, static_cast<TW_USERINTERFACE*>(data));
        case DAT_EVENT: return ProcessEvent(static_cast<TW_EVENT*>(data));
        case DAT_PENDINGXFERS: return PendingXfers(msg, static_cast<TW_PENDINGXFERS*>(data));
        case DAT_SETUPMEMXFER: return SetupMemXfer(static_cast<TW_SETUPMEMXFER*>(data));
        default: break;
        }
    } else {
        switch (dat) {
        case DAT_IMAGEINFO: return ImageInfo(static_cast<TW_IMAGEINFO*>(data));
        case DAT_IMAGELAYOUT: return ImageLayout(msg, static_cast<TW_IMAGELAYOUT*>(data));
        case DAT_IMAGENATIVEXFER: return NativeXfer(static_cast<TW_HANDLE*>(data));
        case DAT_IMAGEMEMXFER: return MemXfer(static_cast<TW_IMAGEMEMXFER*>(data));
        default: break;
        }
    }
    return Fail(TWCC_BADPROTOCOL);
}

// True means that an answer came, not that the client agreed: callers still have to look at a->rc.
// On false condition_ is already set, so they can return TWRC_FAILURE as it is.
bool DataSource::Ask(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg, const Data& data, std::uint32_t timeoutMs,
                     Answer* a) {
    std::string error;
    const server::CallResult r = end_->Call(subchannel_, dg, dat, msg, data, timeoutMs, &a->message, &error);
    if (r == server::CallResult::Answered && a->message.size() >= TWAIN_HEADER_SIZE) {
        a->rc = PayloadReturnCode(a->message.data());
        a->cc = AnswerCondition(a->message.data());
        return true;
    }
    a->rc = TWRC_FAILURE;
    a->cc = TWCC_CHECKDEVICEONLINE;
    // These two leave the source usable and fail this call alone. Every other outcome, an answer
    // shorter than the TWAIN header included, goes on to Break.
    if (r == server::CallResult::BadAnswer || r == server::CallResult::NoMemory) {
        // The client is there; this one answer was not usable.
        a->cc = r == server::CallResult::NoMemory ? TWCC_LOWMEMORY : TWCC_OPERATIONERROR;
        DsLog(std::string("an answer could not be used: ") + server::CallResultText(r) + " " + error);
        condition_ = a->cc;
        return false;
    }
    Break(std::string(server::CallResultText(r)) + " waiting for the client's answer");
    condition_ = a->cc;
    return false;
}

// Passes the client's return code on. TWRC_CHECKSTATUS and TWRC_CANCEL store the condition too, as
// anything but TWRC_SUCCESS does.
TW_UINT16 DataSource::Finish(const Answer& a) {
    if (a.rc != TWRC_SUCCESS) condition_ = a.cc;
    return a.rc;
}

// Acts once for each opening. state_ is left alone, because Entry's way back depends on it; from
// DS_ENABLED up the application is also asked to close the source, while below that it finds out
// from its next call.
void DataSource::Break(const std::string& why) {
    if (broken_) return;
    broken_ = true;
    DsLog("the client stopped answering (" + why + "); the source waits to be closed");
    if (state() >= DS_ENABLED) Notify(MSG_CLOSEDSREQ);
}

// ---------------------------------------------------------------- open and close

TW_UINT16 DataSource::OpenDs(TW_IDENTITY* origin, TW_IDENTITY* id) {
    app_ = *origin;
    FillDsIdentity(id);
    self_ = *id;
    broken_ = false;
    // A callback and a window belong to the session that gave them.
    callback_ = nullptr;
    window_ = 0;
    eventWindow_ = 0;
    capabilitiesSet_.clear();
    {
        std::lock_guard<std::mutex> g(eventsLock_);
        events_.clear();
    }
    std::string why;
    end_ = channel_.Acquire(settings_.compression, settings_.requestTimeoutMs, &subchannel_, &why);
    if (!end_) {
        DsLog("MSG_OPENDS refused: " + why);
        return Fail(TWCC_CHECKDEVICEONLINE);
    }
    // Routed before the first request, so that a notification has somewhere to go from the start.
    channel_.Route(subchannel_, [this](std::uint32_t, server::Bytes&& m) { OnNotification(m); });
    // Has to come before MSG_OPENDSM: this Subchannel may itself be an orphan, and clearing it
    // later would close the manager opened here.
    ClearOrphans();
    system_.Ledger().Hold(subchannel_);
    Answer a;
    Data parent(4, 0);
    StoreU32(parent.data(), window_);
    if (!Ask(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, parent, settings_.requestTimeoutMs, &a) || a.rc != TWRC_SUCCESS) {
        DsLog("MSG_OPENDS refused: the client's MSG_OPENDSM failed");
        ReleaseSubchannel();
        // The state is still closed. With broken_ left set, Entry would refuse the next MSG_OPENDS
        // as carried, and the application could not try again.
        broken_ = false;
        return Fail(a.rc == TWRC_SUCCESS ? TW_UINT16{TWCC_CHECKDEVICEONLINE} : a.cc);
    }
    TW_IDENTITY chosen{};
    if (!ChooseClientSource(&chosen) || !OpenClientSource(chosen)) {
        // Read before MSG_CLOSEDSM is sent, since a failure of that request would overwrite
        // condition_ and hide why the opening failed.
        const TW_UINT16 cc = condition_ == TWCC_SUCCESS ? TW_UINT16{TWCC_NODS} : condition_;
        Ask(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, {}, settings_.requestTimeoutMs, &a);
        ReleaseSubchannel();
        broken_ = false;
        DsLog("MSG_OPENDS refused: no source of the client could be opened");
        return Fail(cc);
    }
    DsLog(std::string("opened the client's source \"") + clientSource_.ProductName + "\"");
    state_ = DS_OPEN;
    return TWRC_SUCCESS;
}

void DataSource::ReleaseSubchannel() {
    system_.Ledger().LetGo(subchannel_);
    channel_.Release(subchannel_);
}

// A killed application closes nothing: the driver keeps its proxy, with the
// scanner open, for each of its Subchannels, and a new process given the
// same number would reach that proxy. Each MSG_CLOSEDSM takes one opening
// of the manager away; after the last the driver ends the proxy and answers
// the next one itself.
void DataSource::ClearOrphans() {
    // Uses Call and not Ask: the requests go to other Subchannels with a return code of their own,
    // and a failure here must not mark this source as broken.
    for (const std::uint32_t sub : system_.Ledger().TakeOrphans()) {
        // This source's own Subchannel is open already, so it is neither opened nor closed in the
        // loop.
        const bool own = sub == subchannel_;
        if (!own && !end_->OpenSubchannelAt(sub)) continue;  // a source of this process has it
        bool cleared = false;
        int closes = 0;
        // If the ended process had opened the manager once, the first close gets the proxy's own
        // return code and the second comes back with the mark: closes is 2 and the log says 1
        // time. If no proxy was left, the first answer has the mark, closes is 1 and nothing is
        // logged. A call that fails leaves the loop without being counted.
        for (; closes < MAX_CLEARING_CLOSES && !cleared; ++closes) {
            server::Bytes answer;
            if (end_->Call(sub, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, {}, settings_.requestTimeoutMs, &answer, nullptr,
                           CLEARING_MARK) != server::CallResult::Answered)
                break;
            cleared = answer.size() >= TWAIN_HEADER_SIZE && PayloadReturnCode(answer.data()) == CLEARING_MARK;
        }
        if (!own) end_->CloseSubchannel(sub);
        if (closes > 1 || !cleared)
            DsLog("Subchannel " + std::to_string(sub) + ", left by an application that ended: " +
                  (cleared ? "the client's source manager closed " + std::to_string(closes - 1) + " time(s)"
                           : std::string("could not be cleared")));
    }
}

// The source named in the settings, else the client's default.
bool DataSource::ChooseClientSource(TW_IDENTITY* chosen) {
    Answer a;
    const Data blank = IdentityData(TW_IDENTITY{}, window_);
    if (!settings_.source.empty()) {
        // Walks the client's list until the name matches exactly; the return code that ends the
        // list is not TWRC_SUCCESS and so ends the loop.
        std::uint32_t msg = MSG_GETFIRST;
        while (Ask(DG_CONTROL, DAT_IDENTITY, msg, blank, settings_.requestTimeoutMs, &a) && a.rc == TWRC_SUCCESS) {
            TW_IDENTITY id{};
            if (ReadIdentity(a.message.data(), a.message.size(), &id) != RecordError::None) break;
            if (settings_.source == id.ProductName) {
                *chosen = id;
                return true;
            }
            msg = MSG_GETNEXT;
        }
        // Tells a lost client from a list without the name: only the second goes on to the
        // default.
        if (broken_) return false;
        DsLog("the client has no source \"" + settings_.source + "\"; its default is opened");
    }
    if (Ask(DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, blank, settings_.requestTimeoutMs, &a) && a.rc == TWRC_SUCCESS &&
        ReadIdentity(a.message.data(), a.message.size(), chosen) == RecordError::None)
        return true;
    if (broken_) return false;
    // Last resort, when no default could be read: a person at the client picks a source, so the
    // wait has the scan's bound and not a request's.
    if (Ask(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, blank, settings_.scanTimeoutMs, &a) && a.rc == TWRC_SUCCESS &&
        ReadIdentity(a.message.data(), a.message.size(), chosen) == RecordError::None)
        return true;
    // TWRC_SUCCESS here means that the record did not read, which counts as no source. After a
    // break the condition Ask stored is kept.
    if (!broken_) condition_ = a.rc == TWRC_SUCCESS ? TW_UINT16{TWCC_NODS} : a.cc;
    return false;
}

bool DataSource::OpenClientSource(const TW_IDENTITY& id) {
    Answer a;
    if (!Ask(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IdentityData(id, window_), settings_.requestTimeoutMs, &a))
        return false;
    if (a.rc != TWRC_SUCCESS) {
        condition_ = a.cc;
        return false;
    }
    TW_IDENTITY opened = id;
    // An answer whose identity does not read is not a failure, as the source is open; the identity
    // asked for then stands in. clientSource_ is what later requests name, among them MSG_CLOSEDS.
    if (ReadIdentity(a.message.data(), a.message.size(), &opened) != RecordError::None) opened = id;
    clientSource_ = opened;
    return true;
}

TW_UINT16 DataSource::CloseDs() {
    // Closing succeeds whatever the client says. The manager's close is sent once the source's was
    // answered, even with a failure code, and is skipped when no answer came, to spare the
    // application a second wait.
    if (!broken_ && end_) {
        Answer a;
        if (Ask(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, IdentityData(clientSource_, window_), settings_.requestTimeoutMs,
                &a))
            Ask(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, {}, settings_.requestTimeoutMs, &a);
    }
    // Needs subchannel_, so it runs before the fields are reset.
    if (end_) ReleaseSubchannel();
    end_ = nullptr;
    subchannel_ = 0;
    broken_ = false;
    state_ = DS_CLOSED;
    return TWRC_SUCCESS;
}

// ---------------------------------------------------------------- capabilities

TW_UINT16 DataSource::Capability(TW_UINT16 msg, TW_CAPABILITY* cap) {
    Data request;
    if (msg == MSG_SET) {
        twain::Capability c;
        const RecordError e = ReadContainer(*cap, system_.Memory(), &c);
        // The container comes from the application, so one that does not read is its bad value;
        // further down, a record that does not read is the client's and gives TWCC_OPERATIONERROR.
        if (e != RecordError::None) return Fail(e == RecordError::NoMemory ? TWCC_LOWMEMORY : TWCC_BADVALUE);
        request = CapabilityData(c);
    } else {
        request = CapabilityIdData(cap->Cap);
    }
    Answer a;
    if (!Ask(DG_CONTROL, DAT_CAPABILITY, msg, request, settings_.requestTimeoutMs, &a)) return TWRC_FAILURE;
    // Kept in the order set, for OfferClientSources to repeat on another source. TWRC_CHECKSTATUS
    // counts as well: the value was taken, if not exactly as asked.
    if (msg == MSG_SET && (a.rc == TWRC_SUCCESS || a.rc == TWRC_CHECKSTATUS)) capabilitiesSet_.push_back(request);
    if (msg == MSG_SET || (a.rc != TWRC_SUCCESS && a.rc != TWRC_CHECKSTATUS)) return Finish(a);
    twain::Capability c;
    if (ReadCapabilityAnswer(a.message.data(), a.message.size(), &c) != RecordError::None)
        return Fail(TWCC_OPERATIONERROR);
    // The application frees the container it gets.
    const RecordError e = WriteContainer(c, system_.Memory(), cap);
    if (e != RecordError::None) return Fail(e == RecordError::NoMemory ? TWCC_LOWMEMORY : TWCC_OPERATIONERROR);
    return Finish(a);
}

// ---------------------------------------------------------------- user interface and events

TW_UINT16 DataSource::UserInterface(TW_UINT16 msg, TW_USERINTERFACE* ui) {
    TW_USERINTERFACE local{};
    if (!ui) ui = &local;
    if (msg != MSG_DISABLEDS) {
        // Kept at full width for PostEvent and the source chooser, which run on this computer;
        // window_ is the 32-bit form that goes into requests.
        eventWindow_ = reinterpret_cast<std::uintptr_t>(ui->hParent);
        window_ = Window32(eventWindow_.load());
        // Offered only when the application wants a user interface. False without a break means
        // that the user gave up, which is TWRC_CANCEL and no failure.
        if (ui->ShowUI && !OfferClientSources()) return broken_ ? TWRC_FAILURE : TWRC_CANCEL;
    }
    Answer a;
    // Enabling can wait on the client's source and its user, so it gets the scan's bound;
    // disabling gets a request's.
    const std::uint32_t bound = msg == MSG_DISABLEDS ? settings_.requestTimeoutMs : settings_.scanTimeoutMs;
    if (!Ask(DG_CONTROL, DAT_USERINTERFACE, msg, UserInterfaceData(*ui, clientSource_.Id, window_), bound, &a))
        return TWRC_FAILURE;
    if (a.rc == TWRC_SUCCESS || a.rc == TWRC_CHECKSTATUS) {
        if (msg == MSG_DISABLEDS) {
            state_ = DS_OPEN;
            // Events still queued belong to the session just ended; a left-over MSG_XFERREADY
            // would otherwise reach the application after its next enable.
            std::lock_guard<std::mutex> g(eventsLock_);
            events_.clear();
        } else {
            // Moves on from DS_OPEN only. A plain store could turn DS_XFER_READY back into
            // DS_ENABLED, and the application's transfer calls would then be refused.
            std::uint16_t open = DS_OPEN;
            // A ready page may have been told before this answer came.
            state_.compare_exchange_strong(open, DS_ENABLED);
        }
    }
    return Finish(a);
}

// True means that the enable goes on, with the same source or a new one; false means that the user
// cancelled or the client was lost.
bool DataSource::OfferClientSources() {
    std::vector<TW_IDENTITY> sources;
    Answer a;
    const Data blank = IdentityData(TW_IDENTITY{}, window_);
    std::uint32_t msg = MSG_GETFIRST;
    // The bound of 64 ends the walk even if the client's list never does.
    while (sources.size() < 64 && Ask(DG_CONTROL, DAT_IDENTITY, msg, blank, settings_.requestTimeoutMs, &a) &&
           a.rc == TWRC_SUCCESS) {
        TW_IDENTITY id{};
        if (ReadIdentity(a.message.data(), a.message.size(), &id) != RecordError::None) break;
        sources.push_back(id);
        msg = MSG_GETNEXT;
    }
    if (broken_) return false;
    if (sources.size() < 2) return true;  // nothing to choose
    // The source open now is preselected by name; if it is not in the list, the first one is.
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (std::strcmp(sources[i].ProductName, clientSource_.ProductName) == 0) chosen = i;
    if (!system_.ChooseSource(sources, eventWindow_.load(), &chosen)) return false;
    // Sources are told apart by ProductName, so picking one with the current name changes nothing
    // and closes nothing.
    if (chosen >= sources.size() || std::strcmp(sources[chosen].ProductName, clientSource_.ProductName) == 0)
        return true;
    // Another source: the first is closed and the new one gets what was set.
    Ask(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, IdentityData(clientSource_, window_), settings_.requestTimeoutMs, &a);
    if (broken_ || !OpenClientSource(sources[chosen])) {
        // The old source is closed and no new one is open, so there is nothing left to carry
        // requests to, though the client still answers.
        if (!broken_) Break("the chosen source did not open");
        return false;
    }
    DsLog(std::string("the user chose the client's source \"") + clientSource_.ProductName + "\"");
    // Only a missing or unusable answer stops this. A value that the new source refuses is passed
    // over, since another scanner need not support it.
    for (const Data& set : capabilitiesSet_)
        if (!Ask(DG_CONTROL, DAT_CAPABILITY, MSG_SET, set, settings_.requestTimeoutMs, &a)) return false;
    return true;
}

void DataSource::OnNotification(const Data& message) {
    Notification n;
    if (ReadNotification(message.data(), message.size(), &n) != RecordError::None) {
        DsLog("a notification that does not read was dropped");
        return;
    }
    if (n.message == MSG_XFERREADY) {
        // Two variables, because a failed compare_exchange_strong writes the state it found into
        // its first argument. From DS_ENABLED or DS_OPEN the state moves to DS_XFER_READY; in any
        // other state the notification is dropped, so a repeated one does not reach the
        // application twice.
        std::uint16_t enabled = DS_ENABLED;
        std::uint16_t open = DS_OPEN;
        // The answer to MSG_ENABLEDS may still be on its way.
        if (!state_.compare_exchange_strong(enabled, DS_XFER_READY) &&
            !state_.compare_exchange_strong(open, DS_XFER_READY))
            return;
    } else if (n.message != MSG_CLOSEDSREQ && n.message != MSG_CLOSEDSOK && n.message != MSG_DEVICEEVENT) {
        return;
    }
    Notify(n.message);
}

// TWAIN 2 applications hear it through the manager (its callback);
// TWAIN 1 applications through their message loop and MSG_PROCESSEVENT.
void DataSource::Notify(TW_UINT16 msg) {
    // A procedure registered with DAT_CALLBACK goes first, then the manager's entry point for an
    // application that says it is TWAIN 2. With neither, the event goes into the queue.
    DSMENTRYPROC manager = callback_.load();
    const TW_ENTRYPOINT* e = ManagerEntryPoints();
    if (!manager && e && (app_.SupportedGroups & DF_APP2)) manager = e->DSM_Entry;
    if (manager) {
        const TW_UINT16 rc = manager(&self_, &app_, DG_CONTROL, DAT_NULL, msg, nullptr);
        if (rc == TWRC_SUCCESS) {
            // The callback ran on this thread; an application whose loop
            // sleeps in GetMessage until any message comes looks at what its
            // callback set only once something wakes it. MSG_PROCESSEVENT
            // takes this message as the source's own and tells nothing.
            system_.PostEvent(eventWindow_.load());
            return;
        }
        // The application still hears it through its message loop.
        DsLog("the source manager refused DAT_NULL (" + std::to_string(rc) + "); the event goes through MSG_PROCESSEVENT");
    }
    {
        // Queued before the message is posted, so that ProcessEvent finds the event when the
        // posted message arrives. The lock ends with the block and is not held during the post.
        std::lock_guard<std::mutex> g(eventsLock_);
        events_.push_back(msg);
    }
    system_.PostEvent(eventWindow_.load());
}

TW_UINT16 DataSource::ProcessEvent(TW_EVENT* event) {
    event->TWMessage = MSG_NULL;
    // TWRC_NOTDSEVENT leaves the message to the application, which has to dispatch it itself.
    if (!event->pEvent || !system_.IsOwnEvent(event->pEvent)) return TWRC_NOTDSEVENT;
    std::lock_guard<std::mutex> g(eventsLock_);
    // One event is handed out for each posted message. An empty queue is normal: the wake-up after
    // a callback brings no event, and it is claimed with MSG_NULL.
    if (!events_.empty()) {
        event->TWMessage = events_.front();
        events_.pop_front();
    }
    return TWRC_DSEVENT;
}

// ---------------------------------------------------------------- transfers

TW_UINT16 DataSource::PendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* p) {
    TW_PENDINGXFERS local{};
    if (!p) p = &local;
    Answer a;
    if (!Ask(DG_CONTROL, DAT_PENDINGXFERS, msg, PendingXfersData(*p), settings_.requestTimeoutMs, &a)) {
        // The application may still step back from a transfer that failed.
        if (msg == MSG_ENDXFER || msg == MSG_RESET) {
            // Holds for an unusable answer as well as a lost client: a count of 0 and DS_ENABLED
            // let the application go on to MSG_DISABLEDS.
            p->Count = 0;
            state_ = DS_ENABLED;
            return TWRC_SUCCESS;
        }
        return TWRC_FAILURE;
    }
    if (a.rc != TWRC_SUCCESS) return Finish(a);
    if (ReadPendingXfers(a.message.data(), a.message.size(), p) != RecordError::None) return Fail(TWCC_OPERATIONERROR);
    // A count of 2 means another image waits and the state returns to DS_XFER_READY; 0 means none
    // is left. TWAIN's 0xFFFF for an unknown number is not 0, so it also counts as more to come.
    // MSG_GET leaves the state alone.
    if (msg == MSG_ENDXFER) state_ = p->Count != 0 ? DS_XFER_READY : DS_ENABLED;
    if (msg == MSG_RESET) state_ = DS_ENABLED;
    return TWRC_SUCCESS;
}

TW_UINT16 DataSource::SetupMemXfer(TW_SETUPMEMXFER* s) {
    Answer a;
    if (!Ask(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, {}, settings_.requestTimeoutMs, &a)) return TWRC_FAILURE;
    if (a.rc != TWRC_SUCCESS) return Finish(a);
    // The record holds the buffer sizes by which the application allocates memory for MemXfer, so
    // one that does not read must fail the call.
    if (ReadSetupMemXfer(a.message.data(), a.message.size(), s) != RecordError::None) return Fail(TWCC_OPERATIONERROR);
    return TWRC_SUCCESS;
}

TW_UINT16 DataSource::ImageInfo(TW_IMAGEINFO* info) {
    Answer a;
    if (!Ask(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, {}, settings_.requestTimeoutMs, &a)) return TWRC_FAILURE;
    if (a.rc != TWRC_SUCCESS) return Finish(a);
    if (ReadImageInfo(a.message.data(), a.message.size(), info) != RecordError::None) return Fail(TWCC_OPERATIONERROR);
    return TWRC_SUCCESS;
}

TW_UINT16 DataSource::ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* layout) {
    Answer a;
    // Only MSG_SET sends a layout, and only the other messages read one back; after MSG_SET the
    // application's record is left as it was.
    const Data request = msg == MSG_SET ? ImageLayoutData(*layout) : Data{};
    if (!Ask(DG_IMAGE, DAT_IMAGELAYOUT, msg, request, settings_.requestTimeoutMs, &a)) return TWRC_FAILURE;
    if (a.rc != TWRC_SUCCESS && a.rc != TWRC_CHECKSTATUS) return Finish(a);
    if (msg != MSG_SET && ReadImageLayout(a.message.data(), a.message.size(), layout) != RecordError::None)
        return Fail(TWCC_OPERATIONERROR);
    // Passes TWRC_CHECKSTATUS through, which tells the application that the layout in force may
    // differ from the one it asked for.
    return Finish(a);
}

TW_UINT16 DataSource::NativeXfer(TW_HANDLE* dib) {
    Answer a;
    if (!Ask(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, {}, settings_.scanTimeoutMs, &a)) return TWRC_FAILURE;
    // A cancelled page still has to be ended with MSG_ENDXFER, so the state moves on just as after
    // a finished one.
    if (a.rc == TWRC_CANCEL) state_ = DS_TRANSFERRING;
    if (a.rc != TWRC_XFERDONE) return Finish(a);
    // Read into a local first: a refused page leaves *dib untouched and the state where it was. On
    // success the handle goes to the application, which frees it as TWAIN lays down.
    TW_HANDLE h = nullptr;
    const RecordError e = ReadNativeTransfer(a.message.data(), a.message.size(), system_.Memory(), &h);
    if (e != RecordError::None) {
        DsLog(std::string("a native transfer's page was refused: ") + RecordErrorText(e));
        return Fail(e == RecordError::NoMemory ? TWCC_LOWMEMORY : TWCC_OPERATIONERROR);
    }
    *dib = h;
    state_ = DS_TRANSFERRING;
    return TWRC_XFERDONE;
}

TW_UINT16 DataSource::MemXfer(TW_IMAGEMEMXFER* mem) {
    Answer a;
    // The length of the application's buffer goes with the request, so that the client can fit the
    // strip to it.
    if (!Ask(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, MemoryTransferData(mem->Memory.Length), settings_.scanTimeoutMs, &a))
        return TWRC_FAILURE;
    if (a.rc == TWRC_CANCEL) state_ = DS_TRANSFERRING;
    // TWRC_SUCCESS brings a strip with more to follow and TWRC_XFERDONE the last one; both carry
    // data, so both go on to be read.
    if (a.rc != TWRC_SUCCESS && a.rc != TWRC_XFERDONE) return Finish(a);
    const RecordError e = ReadMemoryStrip(a.message.data(), a.message.size(), system_.Memory(), mem);
    if (e != RecordError::None) {
        DsLog(std::string("a memory strip was refused: ") + RecordErrorText(e));
        return Fail(e == RecordError::NoMemory ? TWCC_LOWMEMORY : TWCC_OPERATIONERROR);
    }
    // Set again with each strip. The return code goes back unchanged, since it tells the
    // application whether to ask for another strip or to send MSG_ENDXFER.
    state_ = DS_TRANSFERRING;
    return a.rc;
}

}  // namespace orvan::ds
