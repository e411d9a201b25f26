// Loading, opening and closing the source manager and its source, the
// thread every call runs on, and the source's messages to us.
#include "source_manager.h"

#include <cstring>

namespace orvan::dsm {

namespace {

// The callback a TWAIN 2 source manager calls carries no context of ours
// that all of them pass back, and there is one manager per process.
std::atomic<SourceManager*> g_callbackTarget{nullptr};

void CopyName(char* to, std::size_t size, const char* from) {
    std::strncpy(to, from, size - 1);
    to[size - 1] = 0;
}

bool SameName(const char* a, const char* b, std::size_t size) {
    return std::strncmp(a, b, size - 1) == 0 && std::strlen(b) < size;
}

// Upper bound on a listing, against a source manager that never says
// TWRC_ENDOFLIST.
constexpr std::uint32_t MAX_LISTED = 1024;

constexpr std::uint32_t EVENT_TICK_MS = 100;

}  // namespace

bool SourceManager::Open(NotifyProc notify, void* context) {
    if (thread_) return true;
    notify_ = notify;
    notifyContext_ = context;
    thread_ = platform::WindowThreadStart(FilterMessage, this);
    if (!thread_) return false;
    window_ = platform::WindowThreadWindow(thread_);
    bool ok = false;
    auto open = [&] { ok = OpenOnThread(); };
    RunOnThread(open);
    if (!ok) {
        platform::WindowThreadStop(thread_);
        thread_ = nullptr;
        return false;
    }
    g_callbackTarget.store(this, std::memory_order_release);
    return true;
}

void SourceManager::Close() {
    if (!thread_) return;
    auto close = [&] { CloseOnThread(); };
    RunOnThread(close);
    SourceManager* self = this;
    g_callbackTarget.compare_exchange_strong(self, nullptr);
    platform::WindowThreadStop(thread_);
    thread_ = nullptr;
}

constexpr platform::SystemFolder kOldManagerFolder =
    sizeof(void*) == 8 ? platform::SystemFolder::System : platform::SystemFolder::Windows;

bool SourceManager::OpenOnThread() {
    library_ = platform::SystemLibraryLoad(platform::SystemFolder::System, "TWAINDSM.dll", path_, sizeof path_);
    if (!library_) {
        // The Windows folder's twain_32.dll is a 32-bit DLL; a 64-bit process
        // finds the old manager's 64-bit build (wine has one) in the system folder.
        library_ = platform::SystemLibraryLoad(kOldManagerFolder, "twain_32.dll", path_, sizeof path_);
    }
    entry_ = reinterpret_cast<DSMENTRYPROC>(platform::SystemLibrarySymbol(library_, "DSM_Entry"));
    if (!entry_) {
        platform::SystemLibraryFree(library_);
        library_ = platform::kNoHandle;
        path_[0] = 0;
        return false;
    }

    app_ = TW_IDENTITY{};
    app_.Version.MajorNum = 1;
    app_.Version.Language = TWLG_ENGLISH;
    app_.Version.Country = TWCY_USA;
    CopyName(app_.Version.Info, sizeof app_.Version.Info, "orvan proxy");
    app_.ProtocolMajor = 2;
    app_.ProtocolMinor = 4;
    app_.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
    CopyName(app_.Manufacturer, sizeof app_.Manufacturer, "orvan");
    CopyName(app_.ProductFamily, sizeof app_.ProductFamily, "orvan");
    CopyName(app_.ProductName, sizeof app_.ProductName, "QelTwnPa");

    // MSG_OPENDSM's data is a pointer to the parent window.
    if (entry_(&app_, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window_) != TWRC_SUCCESS) {
        platform::SystemLibraryFree(library_);
        library_ = platform::kNoHandle;
        entry_ = nullptr;
        return false;
    }
    // A TWAIN 2 source manager says so in our identity, and lends its
    // allocator for the handles it and its sources exchange with us.
    memory_.Use(nullptr);
    if (app_.SupportedGroups & DF_DSM2) {
        TW_ENTRYPOINT ep{};
        ep.Size = sizeof ep;
        if (entry_(&app_, nullptr, DG_CONTROL, DAT_ENTRYPOINT, MSG_GET, &ep) == TWRC_SUCCESS) memory_.Use(&ep);
    }
    SetState(STATE_DSM_OPEN);
    return true;
}

void SourceManager::CloseOnThread() {
    if (State() >= STATE_DS_OPEN) CloseSourceOnThread();
    if (State() == STATE_DSM_OPEN) entry_(&app_, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window_);
    platform::SystemLibraryFree(library_);
    library_ = platform::kNoHandle;
    entry_ = nullptr;
    memory_.Use(nullptr);
    SetState(STATE_DSM_LOADED);
}

// A failure never goes on with a success condition: some managers answer
// DAT_STATUS with TWCC_SUCCESS after a source failed to open (TWAINDSM), and
// a cause nobody tells is TWCC_BUMMER.
Status SourceManager::Condition(TW_UINT16 rc, TW_IDENTITY* dest) {
    TW_STATUS st{};
    if (entry_(&app_, dest, DG_CONTROL, DAT_STATUS, MSG_GET, &st) != TWRC_SUCCESS) return {rc, TWCC_BUMMER};
    if (st.ConditionCode == TWCC_SUCCESS && rc != TWRC_CHECKSTATUS && rc != TWRC_CANCEL) return {rc, TWCC_BUMMER};
    return {rc, st.ConditionCode};
}

Status SourceManager::Triplet(TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    const TW_UINT16 rc = entry_(&app_, dest, dg, dat, msg, data);
    if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE || rc == TWRC_ENDOFLIST) return {rc, TWCC_SUCCESS};
    return Condition(rc, dest);
}

Status SourceManager::ListSources(refproxy::Bytes* identities, std::uint32_t* count) {
    *count = 0;
    *identities = refproxy::Bytes();
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto list = [&] { s = ListOnThread(identities, count); };
    RunOnThread(list);
    return s;
}

Status SourceManager::ListOnThread(refproxy::Bytes* identities, std::uint32_t* count) {
    if (State() < STATE_DSM_OPEN) return {TWRC_FAILURE, TWCC_SEQERROR};
    refproxy::Bytes list;
    std::uint32_t n = 0;
    TW_IDENTITY id{};
    Status s = Triplet(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id);
    // An empty list is no failure of ours.
    if (s.rc == TWRC_FAILURE && s.cc == TWCC_NODS) return {TWRC_SUCCESS, TWCC_SUCCESS};
    while (s.rc == TWRC_SUCCESS && n < MAX_LISTED) {
        if ((n + 1) * sizeof(TW_IDENTITY) > list.size()) {
            refproxy::Bytes bigger = refproxy::Bytes::Allocate((n + 8) * sizeof(TW_IDENTITY));
            if (bigger.empty()) return {TWRC_FAILURE, TWCC_LOWMEMORY};
            if (n > 0) std::memcpy(bigger.data(), list.data(), n * sizeof(TW_IDENTITY));
            list = std::move(bigger);
        }
        id.ProductName[sizeof id.ProductName - 1] = 0;
        std::memcpy(list.data() + n * sizeof(TW_IDENTITY), &id, sizeof id);
        ++n;
        id = TW_IDENTITY{};
        s = Triplet(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id);
    }
    if (s.rc != TWRC_SUCCESS && s.rc != TWRC_ENDOFLIST) return s;
    *identities = std::move(list);
    *count = n;
    return {TWRC_SUCCESS, TWCC_SUCCESS};
}

Status SourceManager::DefaultSource(TW_IDENTITY* identity) {
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto get = [&] {
        if (State() < STATE_DSM_OPEN) return;
        *identity = TW_IDENTITY{};
        s = Triplet(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, identity);
        identity->ProductName[sizeof identity->ProductName - 1] = 0;
    };
    RunOnThread(get);
    return s;
}

Status SourceManager::OpenSource(const char* productName) {
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto open = [&] { s = OpenSourceOnThread(productName); };
    RunOnThread(open);
    return s;
}

Status SourceManager::OpenSourceOnThread(const char* productName) {
    if (State() != STATE_DSM_OPEN) return {TWRC_FAILURE, TWCC_SEQERROR};
    refproxy::Bytes list;
    std::uint32_t n = 0;
    Status s = ListOnThread(&list, &n);
    if (!s.ok()) return s;
    // Some source managers open their first source for a name they do not
    // know; the name is checked here so that an unknown one fails.
    const TW_IDENTITY* found = nullptr;
    for (std::uint32_t i = 0; i < n && !found; ++i) {
        const auto* id = reinterpret_cast<const TW_IDENTITY*>(list.data() + i * sizeof(TW_IDENTITY));
        if (productName && SameName(id->ProductName, productName, sizeof id->ProductName)) found = id;
    }
    if (!found) return {TWRC_FAILURE, TWCC_NODS};
    source_ = *found;
    s = Triplet(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_);
    if (s.rc != TWRC_SUCCESS) return s.rc == TWRC_FAILURE ? s : Status{TWRC_FAILURE, s.cc};
    SetState(STATE_DS_OPEN);
    if (!SameName(source_.ProductName, productName, sizeof source_.ProductName)) {
        CloseSourceOnThread();
        return {TWRC_FAILURE, TWCC_NODS};
    }
    usesCallback_ = false;
    if ((app_.SupportedGroups & DF_DSM2) && (source_.SupportedGroups & DF_DS2)) {
        TW_CALLBACK cb{};
        cb.CallBackProc = reinterpret_cast<TW_MEMREF>(&SourceManager::Callback);
        usesCallback_ = entry_(&app_, &source_, DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &cb) == TWRC_SUCCESS;
    }
    return {TWRC_SUCCESS, TWCC_SUCCESS};
}

Status SourceManager::CloseSource() {
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto close = [&] { s = CloseSourceOnThread(); };
    RunOnThread(close);
    return s;
}

// Down the states one step at a time, whatever each step answers: a source
// that refuses one is still left in the end.
void SourceManager::StepDown(int target) {
    TW_PENDINGXFERS pending{};
    if (State() == STATE_XFERRING && target < STATE_XFERRING) {
        Triplet(&source_, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
        SetState(STATE_XFER_READY);
    }
    if (State() == STATE_XFER_READY && target < STATE_XFER_READY) {
        Triplet(&source_, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
        SetState(STATE_DS_ENABLED);
    }
    if (State() == STATE_DS_ENABLED && target < STATE_DS_ENABLED) {
        TW_USERINTERFACE ui{};
        ui.hParent = reinterpret_cast<TW_HANDLE>(window_);
        Triplet(&source_, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        SetState(STATE_DS_OPEN);
    }
}

Status SourceManager::CloseSourceOnThread() {
    if (State() < STATE_DS_OPEN) return {TWRC_FAILURE, TWCC_SEQERROR};
    StepDown(STATE_DS_OPEN);
    Status s = Triplet(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_);
    SetState(STATE_DSM_OPEN);
    usesCallback_ = false;
    return s;
}

Status SourceManager::EnableSource(bool showUI, bool modalUI, platform::OsHandle parent, bool uiOnly) {
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto enable = [&] {
        if (State() != STATE_DS_OPEN) return;
        TW_USERINTERFACE ui{};
        ui.ShowUI = showUI ? 1 : 0;
        ui.ModalUI = modalUI ? 1 : 0;
        ui.hParent = reinterpret_cast<TW_HANDLE>(platform::WindowUsable(parent) ? parent : window_);
        // Enabled before the call: a source may say it is ready at once.
        SetState(STATE_DS_ENABLED);
        s = Triplet(&source_, DG_CONTROL, DAT_USERINTERFACE, uiOnly ? MSG_ENABLEDSUIONLY : MSG_ENABLEDS, &ui);
        if (s.rc != TWRC_SUCCESS && s.rc != TWRC_CHECKSTATUS) SetState(STATE_DS_OPEN);
    };
    RunOnThread(enable);
    return s;
}

Status SourceManager::DisableSource() {
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto disable = [&] {
        if (State() < STATE_DS_ENABLED) return;
        StepDown(STATE_DS_ENABLED);
        TW_USERINTERFACE ui{};
        ui.hParent = reinterpret_cast<TW_HANDLE>(window_);
        s = Triplet(&source_, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        if (s.rc == TWRC_SUCCESS) SetState(STATE_DS_OPEN);
    };
    RunOnThread(disable);
    return s;
}

// On the thread. While a source is enabled and told of events through the
// loop, the loop never idles for long: a source manager that posts its news
// to a window we do not run (wine's posts to the parent given at enable and
// to the posting thread) finds our window in the next message that passes
// MSG_PROCESSEVENT, and posts there again.
void SourceManager::SetState(int s) {
    state_.store(s, std::memory_order_release);
    const bool tick = s >= STATE_DS_ENABLED && !usesCallback_;
    if (tick != ticking_ && thread_) {
        platform::WindowThreadTimer(thread_, tick ? EVENT_TICK_MS : 0);
        ticking_ = tick;
    }
}

void SourceManager::HandleSourceMessage(TW_UINT16 msg) {
    if (msg == MSG_NULL) return;
    if (msg == MSG_XFERREADY && State() == STATE_DS_ENABLED) SetState(STATE_XFER_READY);
    if (notify_) notify_(notifyContext_, msg);
}

// Every message of the loop goes to an enabled source first (TWAIN 1
// sources need their dialogs' messages, and some say "ready" only this way).
bool SourceManager::FilterMessage(void* context, const void* osMessage) {
    auto* self = static_cast<SourceManager*>(context);
    if (!self->entry_ || self->usesCallback_ || self->State() < STATE_DS_ENABLED) return false;
    TW_EVENT ev{};
    ev.pEvent = const_cast<void*>(osMessage);
    ev.TWMessage = MSG_NULL;
    const TW_UINT16 rc = self->entry_(&self->app_, &self->source_, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &ev);
    self->HandleSourceMessage(ev.TWMessage);
    return rc == TWRC_DSEVENT;
}

void SourceManager::OnSourceMessage(void* arg, std::uintptr_t msg) {
    static_cast<SourceManager*>(arg)->HandleSourceMessage(static_cast<TW_UINT16>(msg));
}

// May run on any thread of the source's: the message is handed to ours.
TW_UINT16 ORVAN_TWAIN_CALL SourceManager::Callback(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg,
                                                   TW_MEMREF) {
    SourceManager* self = g_callbackTarget.load(std::memory_order_acquire);
    if (!self || dat != DAT_NULL) return TWRC_FAILURE;
    return platform::WindowThreadPost(self->thread_, OnSourceMessage, self, msg) ? TWRC_SUCCESS : TWRC_FAILURE;
}

}  // namespace orvan::dsm
