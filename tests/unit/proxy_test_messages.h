// Building requests for the reference proxy's tests, and reading answers.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/twain_data.h"

namespace orvan::refproxy::proxytest {

using Message = std::vector<std::uint8_t>;

inline void Put16(Message& m, std::size_t off, std::uint16_t v) { StoreU16(m.data() + off, v); }
inline void Put32(Message& m, std::size_t off, std::uint32_t v) { StoreU32(m.data() + off, v); }
inline std::uint16_t Get16(const Message& m, std::size_t off) { return LoadU16(m.data() + off); }
inline std::uint32_t Get32(const Message& m, std::size_t off) { return LoadU32(m.data() + off); }
inline std::uint64_t Get64(const Message& m, std::size_t off) {
    return Get32(m, off) | (static_cast<std::uint64_t>(Get32(m, off + 4)) << 32);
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

inline Message CapRequest(std::uint32_t msg, std::uint16_t cap, std::uint32_t value = 0) {
    Message m = Request(DG_CONTROL, twain::DAT_CAPABILITY, msg, twain::CAP_MESSAGE_SIZE);
    Put16(m, twain::OFF_CAP_CAP, cap);
    Put32(m, twain::OFF_CAP_CURRENT, value);
    return m;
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
