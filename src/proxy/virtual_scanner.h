// The TWAIN side of the proxy: a source manager with one virtual source, from
// the source manager's opening to the transfer of generated pages. Turns each
// PA_REQUEST into its PA_RESPONSE.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "capabilities.h"
#include "pages/page_generator.h"

namespace orvan::refproxy {

inline constexpr char SOURCE_PRODUCT_NAME[] = "Orvan Virtual Scanner";

struct Reply {
    Bytes message;           // the whole PA_RESPONSE; empty when there was no memory for any answer
    bool xferReady = false;  // the source is now enabled: a ready notification is due
};

class VirtualScanner {
public:
    explicit VirtualScanner(std::uint32_t defaultSeed);

    // request holds a whole PA_REQUEST of at least 54 bytes.
    Reply Handle(const std::uint8_t* request, std::uint32_t length);
    // The notification that a page is ready, for the request that enabled
    // the source; moves the source to the transfer-ready state.
    Bytes XferReadyNotification(std::uint32_t subchannel, std::uint32_t seqNum);
    // The three BindCaps sets of a PA_CAPABILITY (24 bytes from offset 20).
    void TakeCapabilityMessage(const std::uint8_t* message, std::uint32_t length);

    std::uint16_t State() const { return state_; }
    std::uint32_t OpenCount() const { return openCount_; }
    std::uint32_t PendingPages() const { return pending_; }
    std::uint32_t PageNumber() const { return page_; }
    // The page that a native transfer would deliver now.
    twain::PageSpec CurrentPage() const;

private:
    Bytes Parent(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes Identity(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes Capability(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes UserInterface(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc,
                        bool* xferReady);
    Bytes PendingXfers(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes Status(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes ImageInfo(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    Bytes NativeTransfer(const std::uint8_t* req, std::uint32_t len, std::uint16_t* rc, std::uint16_t* cc);
    void WriteSourceIdentity(std::uint8_t* message, std::uint32_t id) const;

    Capabilities caps_;
    std::uint16_t state_ = 2;
    std::uint32_t openCount_ = 0;  // source-manager opens not yet closed
    std::uint32_t sourceId_ = 0;   // of the open source; 0 when closed
    std::uint32_t nextSourceId_ = 1;
    std::uint32_t pending_ = 0;        // pages left in this enable
    std::uint32_t page_ = 1;           // number of the next page
    std::uint16_t lastCondition_ = 0;  // for DAT_STATUS
    std::uint32_t capabilityMessages_ = 0;
    std::uint8_t bindCaps_[24] = {};
};

}  // namespace orvan::refproxy
