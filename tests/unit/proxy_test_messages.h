// Building requests for the reference proxy's tests, and reading answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/transfer_restore.h"
#include "protocol/twain_data.h"
#include "twain/twain_caps.h"
#include "proxy/settings.h"
#include "proxy/sources/virtual_source.h"
#include "proxy/twain_session.h"

namespace orvan::refproxy::proxytest {

using Message = std::vector<std::uint8_t>;

inline void Put16(Message& m, std::size_t off, std::uint16_t v) { StoreU16(m.data() + off, v); }
inline void Put32(Message& m, std::size_t off, std::uint32_t v) { StoreU32(m.data() + off, v); }
inline std::uint16_t Get16(const Message& m, std::size_t off) { return LoadU16(m.data() + off); }
inline std::uint32_t Get32(const Message& m, std::size_t off) { return LoadU32(m.data() + off); }
inline std::uint64_t Get64(const Message& m, std::size_t off) {
    return Get32(m, off) | (static_cast<std::uint64_t>(Get32(m, off + 4)) << 32);
}

// A transfer answer that travelled compressed, restored as the server side
// restores it (a failure when it was not compressed or does not restore).
inline Message Restored(const Message& sent, bool memory) {
    Message plain;
    bool restored = false;
    std::string why;
    EXPECT_TRUE(server::RestoreTransferAnswer(sent, memory, &plain, &restored, &why)) << why;
    EXPECT_TRUE(restored) << "the answer was not compressed";
    return plain;
}

// A PA_REQUEST of size bytes (at least the TWAIN header), data zero.
inline Message Request(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg, std::uint32_t size = 54,
                       std::uint32_t subchannel = 7, std::uint32_t seqNum = 1) {
    Message m(size, 0);
    WritePayloadHead(m.data(), size, subchannel, seqNum, PA_REQUEST);
    Put32(m, OFF_DG, dg);
    Put32(m, OFF_DAT, dat);
    Put32(m, OFF_MSG, msg);
    return m;
}

inline Message UiRequest(std::uint32_t msg, std::uint32_t window, std::uint32_t size = twain::UI_MESSAGE_SIZE) {
    Message m = Request(DG_CONTROL, DAT_USERINTERFACE, msg, size);
    if (size >= twain::UI_MESSAGE_SIZE) {
        Put32(m, twain::OFF_UI_DESTINATION, 1);
        Put16(m, twain::OFF_UI_SHOWUI, 1);
        Put16(m, twain::OFF_UI_MODALUI, 0);
        Put32(m, twain::OFF_UI_WINDOW, window);
    }
    return m;
}

// A capability request carrying a one-value container of value.
inline Message CapRequest(std::uint32_t msg, std::uint16_t cap, std::uint32_t value = 0,
                          std::uint16_t itemType = twain::TWTY_UINT32) {
    twain::Capability c = twain::Capability::One(cap, itemType, twain::CapItem::Of(static_cast<std::int32_t>(value)));
    Message m = Request(DG_CONTROL, twain::DAT_CAPABILITY, msg,
                        static_cast<std::uint32_t>(twain::DATA + twain::CapRecordSize(c)));
    twain::WriteCapability(m.data() + twain::DATA, c);
    return m;
}

// The record of a capability answer, read by the checked reader.
inline twain::Capability CapAnswer(const Message& a) {
    twain::Capability c;
    if (a.size() >= twain::DATA) {
        EXPECT_EQ(twain::ReadCapability(a.data() + twain::DATA, static_cast<std::uint32_t>(a.size() - twain::DATA), &c),
                  twain::CapReadError::None);
    }
    return c;
}
// The current value of a capability answer.
inline std::int32_t CapCurrent(const Message& a) {
    twain::Capability c = CapAnswer(a);
    const twain::CapItem* i = twain::CurrentItem(c);
    return i ? i->number : -12345;
}

// A source manager with the virtual scanner alone.
inline std::vector<std::unique_ptr<Backend>> VirtualOnly(std::uint32_t seed = 0x5EED) {
    std::vector<std::unique_ptr<Backend>> b;
    b.push_back(std::make_unique<VirtualBackend>(seed));
    return b;
}
inline Settings VirtualSettings() {
    Settings s;
    s.sources = {"virtual"};
    s.sourcesSet = true;
    return s;
}

inline Message CapabilityMessage(const std::uint8_t (&sets)[24]) {
    Message m(PA_CAPABILITY_SIZE, 0);
    WritePayloadHead(m.data(), PA_CAPABILITY_SIZE, 0, 0, PA_CAPABILITY);
    for (int i = 0; i < 24; ++i) m[OFF_CAP_COMMITTED + i] = sets[i];
    return m;
}

inline Message Terminate() {
    Message m(PA_TERMINATE_SIZE, 0);
    Put32(m, OFF_PAYLOAD_LENGTH, PA_TERMINATE_SIZE);
    Put32(m, OFF_MESSAGE_TYPE, PA_TERMINATE);
    return m;
}

}  // namespace orvan::refproxy::proxytest
