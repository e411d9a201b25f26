// The TWAIN side of the proxy: a source manager over the back-ends'
// devices, and the open source's states from its opening to the transfer of
// its pages. Turns each PA_REQUEST into its PA_RESPONSE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "close_relay.h"
#include "page_deflate.h"
#include "page_reader.h"
#include "page_start.h"
#include "sources/source.h"
#include "strip_ahead.h"

namespace orvan::refproxy {

struct Reply {
    Bytes message;              // the whole PA_RESPONSE; empty when there was no memory for any answer
    bool xferReady = false;     // the source is now enabled: a ready notification is due
    bool closeRequest = false;  // the source is enabled but asks to be closed: that notification instead
};

class TwainSession {
public:
    // The back-ends in the order their devices are listed; defaultSource is
    // the product name that MSG_GETDEFAULT and MSG_USERSELECT give (empty:
    // the first device).
    // corruptEncoded: a test behaviour; every compressed transfer answer
    // carries a damaged stream.
    TwainSession(std::vector<std::unique_ptr<Backend>> backends, std::string defaultSource,
                 bool corruptEncoded = false);
    // A strip still being made ahead is waited for first.
    ~TwainSession();
    TwainSession(TwainSession&&) = default;
    TwainSession& operator=(TwainSession&&) = default;

    // request holds a whole PA_REQUEST of at least 54 bytes.
    Reply Handle(const std::uint8_t* request, std::uint32_t length);
    // Writes one whole message to the driver at once, in order before the
    // answer that Handle returns; false when it could not be written.
    using MessageWriter = std::function<bool(const std::uint8_t* message, std::uint32_t size)>;
    // Without a writer, a native page asked for streamed goes in one answer.
    void SetMessageWriter(MessageWriter writer) { writer_ = std::move(writer); }
    // The notification that a page is ready, for the request that enabled
    // the source; moves the source to the transfer-ready state.
    Bytes XferReadyNotification(std::uint32_t subchannel, std::uint32_t seqNum);
    // The source's request to be closed, for the request that enabled it.
    Bytes CloseRequestNotification(std::uint32_t subchannel, std::uint32_t seqNum);
    // The writer also takes the notifications that come after their
    // request's answer (the enable's page starts on a thread of its own, and
    // may write from there); without one, the first page starts before
    // MSG_ENABLEDS is answered.
    // The answers of the last request are written: a notification held for
    // them may follow.
    void AnswersWritten() { start_.Release(); }
    // The channel closes: nothing more is written through the writer.
    void DisconnectNotifications() {
        start_.Disconnect();
        closeRelay_.Disarm();
    }
    // The three BindCaps sets of a PA_CAPABILITY (24 bytes from offset 20).
    void TakeCapabilityMessage(const std::uint8_t* message, std::uint32_t length);

    std::uint16_t State() const { return state_; }
    std::uint32_t OpenCount() const { return openCount_; }
    // Pages left in this enable; -1 while a feeder decides.
    std::int32_t PendingPages() const { return pending_; }
    const Source* OpenSource() const { return source_.get(); }
    // Closes the source and every back-end; false when the process must end
    // at once (Backend::Shutdown).
    bool Shutdown();
    // A back-end's library never came back from a call: the proxy ends
    // once the request under way is answered (Backend::Wedged).
    bool Wedged() const;

private:
    Bytes Parent(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes Identity(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes Capability(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes ImageLayout(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes UserInterface(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc, Reply* reply);
    Bytes PendingXfers(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes Status(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes ImageInfo(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes SetupMemory(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes MemoryTransfer(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes NativeTransfer(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    // The page of height rows in one answer, its DIB (or the DIB's record)
    // made in the answer itself; empty with *cc on failure.
    Bytes WholePage(const std::uint8_t* req, std::uint32_t height, std::uint16_t* cc);
    // The page written as PA_PAGE_DATA messages of at most chunk bytes of
    // rows while it is read; the closing answer, or empty with *cc.
    Bytes StreamPage(const std::uint8_t* req, std::uint32_t chunk, std::uint32_t height, std::uint16_t* cc);

    // Capabilities the proxy answers for every source.
    bool IsCommonCap(std::uint16_t cap) const;
    std::uint16_t GetCap(std::uint16_t cap, twain::Capability* out);
    std::uint16_t SetCap(const twain::Capability& value, bool* rounded);
    std::uint16_t ResetCap(std::uint16_t cap);

    void ListDevices();
    const SourceIdentity* DefaultDevice() const;
    void WriteIdentity(std::uint8_t* message, const SourceIdentity& who, std::uint32_t id) const;
    // Starts the next page; false when the batch is over (*cc: why, 0 when
    // the feeder ran empty).
    bool StartNextPage(std::uint16_t* cc);
    // The enable's first page on its own thread; false when none started.
    bool LaunchStart(const std::uint8_t* req, std::int32_t pages);
    // Takes in an ended start (the page, or the batch's end).
    void SettleStart();
    // Whether this request must wait for a start on its way.
    bool WaitsForStart(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg) const;
    void EndBatch();
    // The committed compression level of the last PA_CAPABILITY (0 before one).
    std::uint16_t CommittedLevel() const;
    // The answer of head bytes (zero, for the caller to fill) then body;
    // empty without memory.
    Bytes TransferAnswer(const std::uint8_t* req, std::uint32_t head, const std::uint8_t* body, std::uint32_t size,
                         bool encoded);
    Bytes Notification(std::uint32_t subchannel, std::uint32_t seqNum, std::uint16_t msg);
    Bytes NotificationAt(std::uint32_t subchannel, std::uint32_t seqNum, std::uint16_t msg, std::uint16_t state);

    // First, so that a move waits for a strip on its way before the page
    // it reads moves.
    StripAhead ahead_;
    std::vector<std::unique_ptr<Backend>> backends_;
    std::string defaultSource_;
    std::vector<SourceIdentity> devices_;  // as the last MSG_GETFIRST listed them
    std::vector<std::size_t> deviceBackend_;
    std::size_t nextDevice_ = 0;

    std::unique_ptr<Source> source_;
    // After the source it starts a page of: it goes (waiting for its
    // thread) before the source does.
    PageStart start_;
    // The source's close request while the server holds its page.
    CloseRelay closeRelay_;
    SourceIdentity sourceIdentity_;
    std::int32_t transferCount_ = 1;
    std::uint16_t transferMech_ = 0;
    PageReader page_;
    bool pageComplete_ = false;  // the transfer of the started page has ended
    PageEncoder encoder_;
    bool corruptEncoded_ = false;
    MessageWriter writer_;

    std::uint16_t state_ = 2;
    std::uint32_t openCount_ = 0;  // source-manager opens not yet closed
    std::uint32_t sourceId_ = 0;   // of the open source; 0 when closed
    std::uint32_t nextSourceId_ = 1;
    std::int32_t pending_ = 0;         // pages left in this enable, -1: until the feeder is empty
    std::uint16_t lastCondition_ = 0;  // for DAT_STATUS
    std::uint32_t capabilityMessages_ = 0;
    std::uint8_t bindCaps_[24] = {};
};

}  // namespace orvan::refproxy
