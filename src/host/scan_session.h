// One server-side TWAIN session, played step by step: open the source
// manager, pick and open the source, set it up, enable it, wait for the
// ready-to-transfer notification, take every page, and close it all again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server_channel.h"

namespace orvan::host {

struct ScanOptions {
    std::uint32_t pages = 1;
    std::uint16_t paper = 1;  // TWSS_A4
    std::uint32_t dpi = 300;
    std::uint16_t pixelType = 2;  // TWPT_RGB
    std::uint32_t seed = 0x5EED;
    std::uint32_t serverWindow = 0x00010001;
    std::string outDir = "out";
    bool writeFiles = true;
};

struct PageResult {
    std::uint32_t subchannel = 0, page = 0, width = 0, height = 0, bitsPerPixel = 0;
    std::uint64_t bytes = 0;
    bool digestOk = false, contentOk = false;
    std::string file;
};

// What a session tells the one who watches it.
struct SessionEvents {
    std::function<void(std::uint32_t sub, std::uint32_t seq, const std::string& triplet, std::uint32_t bytes)> request;
    std::function<void(std::uint32_t sub, std::uint32_t seq, const std::string& triplet, std::uint16_t rc,
                       std::uint32_t bytes, std::uint32_t packets, double ms)>
        answer;
    std::function<void(std::uint32_t sub, const std::string& what, std::uint32_t bytes)> notify;
    std::function<void(const PageResult&)> page;
};

class ScanSession {
public:
    ScanSession(std::uint32_t subchannel, ScanOptions options, ServerChannel& server, SessionEvents& events);

    void Start();
    // Takes a message for this session; false when it was not expected.
    void OnMessage(const ReceivedMessage& message);
    bool Done() const { return step_ == Step::Done; }
    bool Failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    std::uint32_t subchannel() const { return subchannel_; }
    std::uint32_t refused() const { return refused_; }
    const std::vector<PageResult>& pages() const { return pages_; }
    std::string WaitingFor() const;

private:
    enum class Step {
        OpenDsm,
        UserSelect,
        OpenDs,
        SetPixelType,
        SetXRes,
        SetYRes,
        SetPaper,
        SetCount,
        SetSeed,
        Enable,
        WaitReady,
        ImageInfo,
        Transfer,
        EndXfer,
        Disable,
        CloseDs,
        CloseDsm,
        Done,
    };
    void Send(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg, const Bytes& data,
              const std::string& detail = {});
    void SendStep();
    void SetCap(std::uint16_t cap, const char* name, std::uint32_t value);
    // Records why and unwinds; false, as the unwinding sent what comes next.
    bool Fail(const std::string& why);
    // After a refusal or a failure: close what was opened, then stop.
    void Unwind();
    bool CheckPage(const Bytes& answer);

    // Taking a message: a notification, or the answer to the request sent
    // last, which moves the session to its next step.
    void OnNotification(const Bytes& message);
    bool IsAwaitedAnswer(const Bytes& answer) const;
    void ReportAnswer(const ReceivedMessage& message, std::uint16_t rc);
    void OnRefused();
    // Each true when the step it moved to has a request to send now.
    bool Advance(const Bytes& answer, bool ok);
    bool AdvanceOpen(const Bytes& answer, bool ok);
    bool AdvanceSetup(bool ok);
    bool AdvanceTransfer(const Bytes& answer, bool ok);
    bool AdvanceClose();
    void TakeImageInfo(const Bytes& answer);

    std::uint32_t subchannel_;
    ScanOptions options_;
    ServerChannel& server_;
    SessionEvents& events_;
    Step step_ = Step::OpenDsm;
    std::uint32_t seq_ = 0;
    std::uint32_t expectSeq_ = 0;
    std::string expectTriplet_;
    std::uint64_t sentAt_ = 0;
    bool dsOpen_ = false, enabled_ = false, dsmOpen_ = false, unwinding_ = false, readyNotified_ = false;
    Bytes identity_;
    std::uint32_t pageNo_ = 0;
    std::uint32_t infoWidth_ = 0, infoHeight_ = 0, infoBits_ = 0, infoXRes_ = 0, infoYRes_ = 0, infoSeed_ = 0,
                  infoPage_ = 0;
    std::uint32_t refused_ = 0;
    std::string error_;
    std::vector<PageResult> pages_;
};

}  // namespace orvan::host
