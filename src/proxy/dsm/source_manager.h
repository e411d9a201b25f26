// The proxy as a TWAIN application towards the installed source manager.
// One SourceManager per process: it loads the source manager from the
// system's own folders, opens it once, and makes every DSM_Entry call from
// one thread of its own, which also runs the message loop of its window and
// passes the loop's messages to an enabled source. Callers may be on any
// thread; each call waits for its answer. At most one source is open.
#pragma once

#include <atomic>
#include <cstdint>

#include "container_memory.h"
#include "platform/platform.h"
#include "proxy/bytes.h"
#include "twain/twain_caps.h"
#include "twain_types.h"

namespace orvan::dsm {

// A TWAIN return code and, when it is not plain success, the condition code
// that DAT_STATUS gave (TWCC_BUMMER when DAT_STATUS failed too).
struct Status {
    TW_UINT16 rc = TWRC_SUCCESS;
    TW_UINT16 cc = TWCC_SUCCESS;
    bool ok() const { return rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS || rc == TWRC_XFERDONE; }
};

// A source's message to the application: MSG_XFERREADY, MSG_CLOSEDSREQ,
// MSG_CLOSEDSOK or MSG_DEVICEEVENT. Runs on the manager's thread; it should
// only hand the message on (calls into the manager from it run at once).
using NotifyProc = void (*)(void* context, TW_UINT16 msg);

// The TWAIN states the manager tracks are twain_values.h's STATE_*.

class SourceManager {
public:
    SourceManager() = default;
    ~SourceManager() { Close(); }
    SourceManager(const SourceManager&) = delete;
    SourceManager& operator=(const SourceManager&) = delete;

    // Loads TWAINDSM.dll from the system folder, else twain_32.dll from the
    // Windows folder (the system folder in a 64-bit process), and opens it. False: none there (or on a platform
    // without them), or it refused MSG_OPENDSM; the manager then lists nothing.
    bool Open(NotifyProc notify, void* context);
    // Leaves whatever state the source is in, closes the source manager,
    // unloads it and ends the thread.
    void Close();

    bool IsOpen() const { return thread_ != nullptr; }
    int State() const { return state_.load(std::memory_order_acquire); }
    const char* LibraryPath() const { return path_; }
    // DAT_ENTRYPOINT answered: containers come from the source manager.
    bool UsesEntryPoints() const { return memory_.FromSourceManager(); }
    // The open source takes notifications by callback, not through events.
    bool UsesCallback() const { return usesCallback_; }
    const TW_IDENTITY& OpenSourceIdentity() const { return source_; }
    // Our message-only window: MSG_OPENDSM's parent, and the source's when
    // the caller has none.
    platform::OsHandle Window() const { return window_; }

    // The sources the source manager lists, in its order: count identities
    // in a block of count * sizeof(TW_IDENTITY) bytes.
    Status ListSources(refproxy::Bytes* identities, std::uint32_t* count);
    // The source manager's default source (DAT_IDENTITY MSG_GETDEFAULT):
    // the one its user chose last, or its own pick.
    Status DefaultSource(TW_IDENTITY* identity);
    // Opens the source of that ProductName; a name the list lacks fails with
    // TWCC_NODS before the source manager sees it.
    Status OpenSource(const char* productName);
    // From any state: ends a transfer, disables, closes.
    Status CloseSource();
    // MSG_ENABLEDS (or MSG_ENABLEDSUIONLY). parent: the window the source's
    // dialogs open over; one that is no window is replaced by our own.
    Status EnableSource(bool showUI, bool modalUI, platform::OsHandle parent, bool uiOnly = false);
    Status DisableSource();

    // MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT, MSG_RESET, MSG_QUERYSUPPORT:
    // the container the source answers, read into out.
    Status GetCapability(TW_UINT16 msg, TW_UINT16 cap, Capability* out);
    // MSG_SET of value (any container). TWRC_CHECKSTATUS: the source took a
    // value near it.
    Status SetCapability(const Capability& value);

    Status ImageInfo(TW_IMAGEINFO* info);
    Status ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* layout);
    // MSG_ENDXFER, MSG_RESET, MSG_GET or MSG_STOPFEEDER.
    Status PendingTransfers(TW_UINT16 msg, TW_PENDINGXFERS* pending);
    Status SetupMemoryTransfer(TW_SETUPMEMXFER* setup);

    // The whole DIB of a native transfer, copied out of the source's block,
    // which is then freed. TWRC_XFERDONE or TWRC_CANCEL leave state 7.
    Status NativeTransfer(refproxy::Bytes* dib);
    // One strip of a memory transfer into a buffer of bufferSize bytes (from
    // SetupMemoryTransfer); strip receives the bytes written.
    Status MemoryTransfer(std::uint32_t bufferSize, TW_IMAGEMEMXFER* info, refproxy::Bytes* strip);

private:
    struct Call;
    template <typename F>
    void RunOnThread(F& f);
    static bool FilterMessage(void* context, const void* osMessage);
    static void OnSourceMessage(void* arg, std::uintptr_t msg);
    static TW_UINT16 ORVAN_TWAIN_CALL Callback(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                                               TW_UINT16 msg, TW_MEMREF data);

    // On the thread.
    Status Triplet(TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data);
    Status Condition(TW_UINT16 rc, TW_IDENTITY* dest);
    bool OpenOnThread();
    void CloseOnThread();
    Status ListOnThread(refproxy::Bytes* identities, std::uint32_t* count);
    Status OpenSourceOnThread(const char* productName);
    Status CloseSourceOnThread();
    void StepDown(int target);
    Status SourceCall(int minState, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data);
    void HandleSourceMessage(TW_UINT16 msg);
    void SetState(int s);

    platform::WindowThread* thread_ = nullptr;
    platform::OsHandle library_ = platform::kNoHandle;
    DSMENTRYPROC entry_ = nullptr;
    NotifyProc notify_ = nullptr;
    void* notifyContext_ = nullptr;
    ContainerMemory memory_;
    TW_IDENTITY app_{};
    TW_IDENTITY source_{};
    platform::OsHandle window_ = platform::kNoHandle;  // the message-only window, OPENDSM's parent
    bool usesCallback_ = false;
    bool ticking_ = false;  // the window's timer runs (thread only)
    std::atomic<int> state_{STATE_DSM_LOADED};
    char path_[260] = {};
};

// Runs f() on the manager's thread and returns when it has run.
template <typename F>
void SourceManager::RunOnThread(F& f) {
    platform::WindowThreadRun(
        thread_, [](void* arg, std::uintptr_t) { (*static_cast<F*>(arg))(); }, &f, 0);
}

}  // namespace orvan::dsm
