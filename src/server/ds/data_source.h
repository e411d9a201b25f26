// One application's use of orvan.ds: the TWAIN state machine (3 to 7) and
// every operation carried to the client over the shared channel, its answer
// given back in TWAIN's own memory form. What touches Windows (global
// memory, the application's window, the source-choice dialog) comes through
// DsSystem.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "server/ds/ds_settings.h"
#include "server/ds/shared_channel.h"
#include "server/ds/state_table.h"
#include "server/ds/subchannel_ledger.h"
#include "twain/twain_records.h"

namespace orvan::ds {

// The identity the source gives every source manager.
inline constexpr char DS_PRODUCT_NAME[] = "Scanner on your computer (orvan)";
void FillDsIdentity(twain::TW_IDENTITY* id);

class DsSystem {
public:
    virtual twain::HandleMemory& Memory() = 0;
    // Tells a TWAIN 1 application's message loop that an event waits: a
    // message to window that IsOwnEvent recognises.
    virtual void PostEvent(std::uintptr_t window) = 0;
    virtual bool IsOwnEvent(const void* osMessage) = 0;
    // The user picks one of the client's sources; false when cancelled.
    virtual bool ChooseSource(const std::vector<twain::TW_IDENTITY>& sources, std::uintptr_t window,
                              std::size_t* chosen) = 0;
    virtual SubchannelLedger& Ledger() = 0;

protected:
    ~DsSystem() = default;
};

class DataSource {
public:
    DataSource(SharedChannel& channel, DsSystem& system, const DsSettings& settings)
        : channel_(channel), system_(system), settings_(settings) {}

    // DS_Entry for this application.
    twain::TW_UINT16 Entry(twain::TW_IDENTITY* origin, twain::TW_UINT32 dg, twain::TW_UINT16 dat, twain::TW_UINT16 msg,
                           twain::TW_MEMREF data);
    DsState state() const { return static_cast<DsState>(state_.load()); }

private:
    using Data = twain::Data;
    struct Answer {
        twain::TW_UINT16 rc = twain::TWRC_FAILURE;
        twain::TW_UINT16 cc = twain::TWCC_SUCCESS;
        Data message;  // the whole answer
    };

    twain::TW_UINT16 Fail(twain::TW_UINT16 cc);
    // Carries a request; false when no answer came (the session is then
    // broken and the condition is set).
    bool Ask(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg, const Data& data, std::uint32_t timeoutMs,
             Answer* a);
    twain::TW_UINT16 Finish(const Answer& a);

    twain::TW_UINT16 OpenDs(twain::TW_IDENTITY* origin, twain::TW_IDENTITY* id);
    bool ChooseClientSource(twain::TW_IDENTITY* chosen);
    // Closes on the client what processes that ended left open there.
    void ClearOrphans();
    void ReleaseSubchannel();
    twain::TW_UINT16 CloseDs();
    twain::TW_UINT16 Capability(twain::TW_UINT16 msg, twain::TW_CAPABILITY* cap);
    twain::TW_UINT16 UserInterface(twain::TW_UINT16 msg, twain::TW_USERINTERFACE* ui);
    twain::TW_UINT16 ProcessEvent(twain::TW_EVENT* event);
    // With ShowUI: the user may pick another of the client's sources; it is
    // opened in the place of the first, with the capabilities set so far.
    bool OfferClientSources();
    bool OpenClientSource(const twain::TW_IDENTITY& id);
    twain::TW_UINT16 PendingXfers(twain::TW_UINT16 msg, twain::TW_PENDINGXFERS* p);
    twain::TW_UINT16 SetupMemXfer(twain::TW_SETUPMEMXFER* s);
    twain::TW_UINT16 ImageInfo(twain::TW_IMAGEINFO* info);
    twain::TW_UINT16 ImageLayout(twain::TW_UINT16 msg, twain::TW_IMAGELAYOUT* layout);
    twain::TW_UINT16 NativeXfer(twain::TW_HANDLE* dib);
    twain::TW_UINT16 MemXfer(twain::TW_IMAGEMEMXFER* mem);

    void OnNotification(const Data& message);
    void Notify(twain::TW_UINT16 msg);
    // The session lost its client: every later call that needs it fails,
    // the calls that step back succeed here, and the application is asked
    // to close the source.
    void Break(const std::string& why);

    SharedChannel& channel_;
    DsSystem& system_;
    const DsSettings& settings_;
    std::atomic<std::uint16_t> state_{DS_CLOSED};  // the reading thread moves it to 6
    twain::TW_UINT16 condition_ = twain::TWCC_SUCCESS;
    server::ServerEnd* end_ = nullptr;
    std::uint32_t subchannel_ = 0;
    bool broken_ = false;
    twain::TW_IDENTITY app_{};
    twain::TW_IDENTITY self_{};
    twain::TW_IDENTITY clientSource_{};  // the client's source, as the client names it
    std::uint32_t window_ = 0;  // the application's window, for the client's dialogs
    // Set on the application's thread, read where notifications arrive.
    std::atomic<std::uintptr_t> eventWindow_{0};       // where a TWAIN 1 application's events are posted
    std::atomic<twain::DSMENTRYPROC> callback_{nullptr};  // registered by the manager
    std::mutex eventsLock_;
    std::deque<twain::TW_UINT16> events_;  // for MSG_PROCESSEVENT
    std::vector<Data> capabilitiesSet_;    // replayed on another client source
};

// Puts the entry points the manager gave (DAT_ENTRYPOINT) where every
// source of the process finds them.
void SetManagerEntryPoints(const twain::TW_ENTRYPOINT& e);
const twain::TW_ENTRYPOINT* ManagerEntryPoints();

}  // namespace orvan::ds
