// The installed TWAIN source manager as a back-end: its data sources listed
// and opened through the source-manager layer (proxy/dsm/). A page is
// fetched whole by native transfer when the scan starts, and its DIB handed
// on as rows. Lists nothing where no source manager can be loaded (POSIX).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "proxy/dsm/source_manager.h"
#include "source.h"

namespace orvan::refproxy {

// What the source said on the manager's thread, for the open source to read.
struct DsmNotes {
    DsmNotes();
    ~DsmNotes();
    DsmNotes(const DsmNotes&) = delete;
    DsmNotes& operator=(const DsmNotes&) = delete;
    // Who hears a close request as it comes (Source::WatchCloseRequest).
    void SetCloseWatch(std::function<void()> onRequest);
    void CloseRequested();  // the manager's thread

    std::atomic<int> xferReady{0};
    std::atomic<bool> closeRequest{false};

private:
    platform::Lock lock_;  // closeWatch_
    bool lockReady_ = false;
    std::function<void()> closeWatch_;
};

class DsmBackend : public Backend {
public:
    const char* Name() const override { return "twain"; }
    std::vector<SourceIdentity> Devices() override;
    std::string DefaultDevice() override;
    std::unique_ptr<Source> Open(const std::string& productName, std::uint16_t* cc) override;
    bool Shutdown() override;

private:
    bool EnsureOpen();
    static void Notify(void* context, dsm::TW_UINT16 msg);

    dsm::SourceManager manager_;
    DsmNotes notes_;
    bool tried_ = false;
};

class DsmSource : public Source {
public:
    DsmSource(dsm::SourceManager* manager, DsmNotes* notes) : manager_(manager), notes_(notes) {}
    ~DsmSource() override;

    std::vector<std::uint16_t> SupportedCaps() const override;
    std::uint16_t Get(std::uint16_t cap, twain::Capability* out) override;
    std::uint16_t Set(const twain::Capability& value, bool* rounded) override;
    std::uint16_t Reset(std::uint16_t cap) override;
    std::int32_t DefaultTransferCount() const override;
    bool FeederEnabled() const override;
    std::uint16_t GetFrame(Frame* out) override;
    std::uint16_t SetFrame(const Frame& frame, bool* rounded) override;
    std::uint16_t ResetFrame() override;
    void SetUserInterface(bool showUI, std::uint32_t parentWindow) override;
    void SetTransferMechanism(std::uint16_t mech) override { wantMemory_ = mech == twain::TWSX_MEMORY; }
    bool CloseRequested() override { return notes_->closeRequest.load(); }
    void WatchCloseRequest(std::function<void()> onRequest) override { notes_->SetCloseWatch(std::move(onRequest)); }
    void CancelStart() override { cancel_.store(true); }
    // Every call goes through the source manager's own thread.
    bool AnswersWhileStarting() const override { return true; }
    std::uint16_t StartPage(PageShape* shape, bool* noDocuments) override;
    ReadStatus Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc) override;
    void EndPage(bool abandoned) override;
    void EndBatch() override;

private:
    std::uint16_t WaitReady(bool* closed);
    std::uint16_t TakeDib(const Bytes& dib, PageShape* shape);
    std::uint16_t StartMemoryPage(const dsm::TW_IMAGEINFO& info, PageShape* shape);
    ReadStatus ReadStrip(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc);

    dsm::SourceManager* manager_;
    DsmNotes* notes_;
    bool showUI_ = false;
    std::uint32_t parent_ = 0;
    bool enabled_ = false;  // this batch enabled the source
    std::atomic<bool> cancel_{false};
    bool wantMemory_ = false;  // the server transfers by memory
    bool memory_ = false;      // and this batch takes the source's pages so, strip by strip
    std::uint32_t stripBuffer_ = 0;
    std::uint32_t rowBytes_ = 0;
    bool lastStrip_ = false;
    Bytes rows_;            // the page, top-down, packed rows
    std::uint32_t readAt_ = 0;
};

}  // namespace orvan::refproxy
