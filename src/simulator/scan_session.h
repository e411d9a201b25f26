// One server-side TWAIN session, played step by step: open the source
// manager, pick and open the source, negotiate its capabilities (ask each
// one's values, choose a supported one, set it), enable it, wait for the
// ready-to-transfer notification, take every page natively or in memory
// strips, and close it all again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pages/page_generator.h"
#include "server_channel.h"
#include "twain_requests.h"
#include "twain/twain_caps.h"

namespace orvan::server {
class StreamedPage;
}

namespace orvan::host {

// How received pages are written: PNG to look at, BMP for the DIB's own bytes.
enum class PageFormat { Png, Bmp };
enum class PageCheck {
    Regenerated,  // the virtual scanner's page made again here and compared
    Scanimage,    // compared with what scanimage writes with the same options
    None,         // a real device: nothing to compare with
    Digest,       // checked by its digest as it arrived, and not kept
};

struct ScanOptions {
    std::uint32_t pages = 1;
    std::uint16_t paper = 1;  // TWSS_A4
    std::uint32_t dpi = 300;
    std::uint16_t pixelType = 2;  // TWPT_RGB
    std::uint32_t seed = 0x5EED;
    std::uint32_t serverWindow = 0x00010001;
    std::string outDir = "out";
    bool writeFiles = true;
    PageFormat format = PageFormat::Png;
    bool memoryTransfer = false;
    // A native page streams in messages of at most this many bytes of page
    // data; 0 asks for it in one answer.
    std::uint32_t nativePiece = 1u << 20;
    // A streamed native page is checked by its digest as its pieces arrive
    // and not kept.
    bool digestOnly = false;
    bool feeder = false;  // CAP_FEEDERENABLED, and every page the feeder holds
    bool showUI = false;  // the source's own dialog (ShowUI at MSG_ENABLEDS)
    std::string device;   // the source to open; empty: the one MSG_USERSELECT gives
    PageCheck check = PageCheck::Regenerated;
    twain::PageKind page = twain::PageKind::Pattern;  // what the virtual scanner shows
    // Device options the proxy sets (SANE), for scanimage to set the same.
    std::vector<std::pair<std::string, std::string>> saneOptions;
};

struct PageResult {
    std::uint32_t subchannel = 0, page = 0, width = 0, height = 0, bitsPerPixel = 0;
    std::uint64_t bytes = 0;
    bool digestOk = false, contentOk = false;
    std::string file;
    std::string source;  // product name of the source that made it
    PageCheck check = PageCheck::Regenerated;
    std::string failure;  // why its data could not be read (a compressed page that does not restore)
    // The page's time: from its transfer's first request to its last packet.
    // streamedFrom: its first byte's arrival (the first strip's in a memory transfer).
    std::uint64_t startedAt = 0, streamedFrom = 0, endedAt = 0;  // microseconds, the monotonic clock
    double Seconds() const { return static_cast<double>(endedAt - startedAt) / 1e6; }
    double StreamSeconds() const { return static_cast<double>(endedAt - streamedFrom) / 1e6; }
};

// What a session tells the one who watches it.
struct SessionEvents {
    std::function<void(std::uint32_t sub, std::uint32_t seq, const std::string& triplet, std::uint32_t bytes)> request;
    std::function<void(std::uint32_t sub, std::uint32_t seq, const std::string& triplet, std::uint16_t rc,
                       std::uint32_t bytes, std::uint32_t packets, double ms)>
        answer;
    std::function<void(std::uint32_t sub, const std::string& what, std::uint32_t bytes)> notify;
    std::function<void(const PageResult&)> page;
    // The source opened, a capability negotiated.
    std::function<void(std::uint32_t sub, const std::string& what)> note;
};

class PageChecker;
struct ReceivedPage;

class ScanSession {
public:
    // Pages are checked by checker, whose results come back in order; without
    // one each is checked as it arrives.
    ScanSession(std::uint32_t subchannel, ScanOptions options, ServerChannel& server, SessionEvents& events,
                PageChecker* checker = nullptr);
    ~ScanSession();

    void Start();
    // Takes a message for this session (a page's bytes are kept, not copied).
    void OnMessage(ReceivedMessage&& message);
    // Closed, and every page's check reported.
    bool Done() const;
    bool Failed() const { return !error_.empty(); }
    // A page's transfer is under way (its bytes are arriving).
    bool Transferring() const { return step_ == Step::Transfer; }
    const std::string& error() const { return error_; }
    std::uint32_t subchannel() const { return subchannel_; }
    std::uint32_t refused() const { return refused_; }
    const std::vector<PageResult>& pages() const { return pages_; }
    const std::string& sourceName() const { return sourceName_; }
    // "ICAP_PIXELTYPE TWPT_RGB", ... as the source took them.
    const std::vector<std::string>& negotiated() const { return negotiated_; }
    std::string WaitingFor() const;

private:
    enum class Step {
        OpenDsm,
        UserSelect,
        OpenDs,
        GetCap,
        SetCap,
        Enable,
        WaitReady,
        ImageInfo,
        SetupMemory,
        Transfer,
        EndXfer,
        ResetXfers,  // the pages left given up (after a close request)
        Disable,
        CloseDs,
        CloseDsm,
        Done,
    };
    // A capability the session wants, as a whole number (dpi for
    // resolutions); optional ones are skipped when the source lacks them.
    struct Wish {
        std::uint16_t cap;
        std::int32_t value;
        bool optional;
    };
    void Send(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg, const Bytes& data,
              const std::string& detail = {});
    void SendStep();
    // Records why and unwinds; false, as the unwinding sent what comes next.
    bool Fail(const std::string& why);
    // After a refusal or a failure: close what was opened, then stop.
    void Unwind();
    // Hands a whole page to be checked, with what the session knows of it.
    void SubmitPage(ReceivedPage page);
    void OnPageChecked(const PageResult& result, const std::string& note);

    void OnNotification(const Bytes& message);
    // A piece of the native page being transferred, kept as it came.
    void OnPageData(ReceivedMessage&& message);
    bool IsAwaitedAnswer(const Bytes& answer) const;
    void ReportAnswer(const ReceivedMessage& message, std::uint16_t rc);
    void OnRefused();
    // Each true when the step it moved to has a request to send now.
    bool Advance(Bytes& answer, std::uint16_t rc);
    bool AdvanceOpen(const Bytes& answer, bool ok);
    bool AdvanceSetup(const Bytes& answer, std::uint16_t rc);
    // May take a page's bytes out of answer.
    bool AdvanceTransfer(Bytes& answer, std::uint16_t rc);
    bool AdvanceClose();
    void TakeImageInfo(const Bytes& answer);
    void OnCloseRequest();
    void CloseOnRequest();
    // Where a page is ready (TWAIN state 6) or its transfer begun (7).
    bool PageReady() const;
    bool PageTransferring() const;
    // The supported value nearest to the wish; false when there is none.
    bool Choose(const twain::Capability& offered, const Wish& wish, twain::Capability* value, std::string* note);
    void Note(const std::string& what);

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
    bool closeRequested_ = false;  // the source asked to be closed (MSG_CLOSEDSREQ)
    Bytes identity_;
    std::string sourceName_;
    std::vector<Wish> wishes_;
    std::size_t wish_ = 0;
    twain::Capability setting_;  // the value being set
    std::vector<std::string> negotiated_;
    std::uint32_t stripBytes_ = 0;
    std::vector<Bytes> strips_;  // the strip answers of a memory transfer so far, as they came
    std::vector<Bytes> pageData_;  // the page-data messages of a streamed native page so far
    std::unique_ptr<server::StreamedPage> arriving_;  // digestOnly: the page being read as it comes
    std::string arrivalError_;
    std::uint32_t pageNo_ = 0;
    std::uint32_t infoWidth_ = 0, infoHeight_ = 0, infoBits_ = 0, infoXRes_ = 0, infoYRes_ = 0, infoSeed_ = 0,
                  infoPage_ = 0;
    std::uint32_t refused_ = 0;
    PageChecker* checker_;
    std::uint32_t checking_ = 0;  // pages handed in, results not back yet
    std::uint64_t transferStartedAt_ = 0, firstBytesAt_ = 0, lastBytesAt_ = 0;
    std::string error_;
    std::vector<PageResult> pages_;
};

}  // namespace orvan::host
