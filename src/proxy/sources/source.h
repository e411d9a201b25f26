// One interface for every scanner back-end of the proxy: the virtual
// scanner, SANE on Linux, the installed TWAIN source manager on Windows. A
// back-end lists its devices and opens one; an open device negotiates its
// own capabilities and delivers pages as a stream of rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "twain/twain_caps.h"

namespace orvan::refproxy {

// What TWAIN's identity says of a device. productName is the key by which
// the server side opens it.
struct SourceIdentity {
    std::string productName;
    std::string manufacturer;
    std::string family;
    std::string versionInfo;
};

// The page a started scan makes.
struct PageShape {
    std::uint16_t pixelType = 2;      // TWPT_BW, TWPT_GRAY or TWPT_RGB
    std::uint16_t bitsPerPixel = 24;  // 1, 8 or 24; 16 or 48 for 16-bit samples (little-endian)
    std::uint32_t width = 0;          // pixels
    std::int32_t height = -1;         // pixels; -1 while the device cannot tell (hand scanners)
    std::uint32_t xDpi = 0, yDpi = 0;
    // The virtual scanner's page and seed, from which a receiver makes the
    // page again; 0 for real devices.
    std::uint32_t page = 0, seed = 0;

    // Bytes of one row in the stream: packed, no padding.
    std::uint32_t RowBytes() const { return static_cast<std::uint32_t>((std::uint64_t{width} * bitsPerPixel + 7) / 8); }
};

// The frame to scan, in 1/65536 inch from the top-left corner of the bed.
struct Frame {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

enum class ReadStatus {
    Data,       // *got bytes (maybe 0 while the device works)
    EndOfPage,  // the page is complete; *got may still hold its last bytes
    Failed,     // *cc says why
    Cancelled,  // the device cancelled the page: the transfer answers TWRC_CANCEL
};

// Not a TWAIN condition: what a page read answers in place of one when the
// device cancelled the page (ReadStatus::Cancelled).
inline constexpr std::uint16_t CC_PAGE_CANCELLED = 0xFFFF;

class Source {
public:
    virtual ~Source() = default;

    // The device-specific capabilities it answers, besides the ones the
    // proxy answers for every source.
    virtual std::vector<std::uint16_t> SupportedCaps() const = 0;
    // TWCC_SUCCESS with the whole record (current, default, allowed values,
    // TWQC flags), or TWCC_CAPUNSUPPORTED.
    virtual std::uint16_t Get(std::uint16_t cap, twain::Capability* out) = 0;
    // The current item of value (a one-value, or an enumeration's or range's
    // current). *rounded when the device took a value near the one asked.
    virtual std::uint16_t Set(const twain::Capability& value, bool* rounded) = 0;
    virtual std::uint16_t Reset(std::uint16_t cap) = 0;
    // CAP_XFERCOUNT's default: 1, or -1 for "as many as the feeder holds".
    virtual std::int32_t DefaultTransferCount() const = 0;
    // Whether the feeder is on: -1 pages then means until it runs empty.
    virtual bool FeederEnabled() const = 0;

    virtual std::uint16_t GetFrame(Frame* out) = 0;
    virtual std::uint16_t SetFrame(const Frame& frame, bool* rounded) = 0;
    virtual std::uint16_t ResetFrame() = 0;

    // What the server asked of MSG_ENABLEDS before the first page starts:
    // the device's own dialog, and the window (as the driver translated it)
    // that the dialog opens over. Back-ends without dialogs ignore it.
    virtual void SetUserInterface(bool /*showUI*/, std::uint32_t /*parentWindow*/) {}
    // The transfer mechanism the server chose (TWSX_NATIVE or TWSX_MEMORY),
    // before the first page starts: a device that has both may hand its
    // pages over the same way. Back-ends with one way of their own ignore it.
    virtual void SetTransferMechanism(std::uint16_t /*mech*/) {}
    // The device asked to be closed instead of scanning (its user ended its
    // dialog); a failed StartPage then means that, not a failure.
    virtual bool CloseRequested() { return false; }
    // Called from any thread whenever the device asks to be closed, also
    // while the server holds its page; an empty one stops the calls.
    // Back-ends whose devices never ask ignore it.
    virtual void WatchCloseRequest(std::function<void()> /*onRequest*/) {}

    // Starts the next page. TWCC_SUCCESS with its shape; *noDocuments when a
    // feeder is empty (the batch is over, not an error). An enable's first
    // page starts on a thread of the proxy's own while the proxy answers
    // the server; meanwhile no other call comes but CancelStart and, when
    // AnswersWhileStarting, the capability and frame calls.
    virtual std::uint16_t StartPage(PageShape* shape, bool* noDocuments) = 0;
    // From another thread while StartPage runs: the server disabled the
    // source; a StartPage that waits for the device or its user may end.
    virtual void CancelStart() {}
    // Whether capability and frame calls may come while StartPage runs on
    // another thread (the device serialises them itself).
    virtual bool AnswersWhileStarting() const { return false; }
    // Rows of the started page, top row first, each RowBytes() long, in
    // TWAIN's memory order: RGB, gray, 1-bit rows with 0 black.
    virtual ReadStatus Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc) = 0;
    // Whether Read may be called from a thread other than the one that
    // started the page (never at the same time as any other call).
    virtual bool ReadsOnAnyThread() const { return false; }
    // Done with the page (transferred, failed or abandoned).
    virtual void EndPage(bool abandoned) = 0;
    // No more pages in this enable.
    virtual void EndBatch() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* Name() const = 0;
    virtual std::vector<SourceIdentity> Devices() = 0;
    // The product name of the device this back-end's own configuration
    // takes by default (an installed source manager's default source);
    // empty when it has none.
    virtual std::string DefaultDevice() { return {}; }
    // The device of that product name; null with *cc (TWCC_NODS, or why it
    // would not open).
    virtual std::unique_ptr<Source> Open(const std::string& productName, std::uint16_t* cc) = 0;
    // Releases what the back-end holds, bounded in time; false when the
    // process must then end at once, without exit() (a library it loaded
    // may hold locks that exit() would wait for).
    virtual bool Shutdown() { return true; }
    // A call into the back-end's library never came back: no later request
    // can be served, and the proxy ends once the one under way is answered.
    virtual bool Wedged() const { return false; }
};

}  // namespace orvan::refproxy
