// Layout of a TwainPayload: one whole message between the server, the
// driver and a proxy. Header-only, so that the proxy program and the host
// simulator build and read the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bind_caps.h"
#include "byte_order.h"

namespace orvan {

// MessageType values.
enum : std::uint32_t {
    PA_REQUEST = 1,
    PA_RESPONSE = 2,
    PA_TERMINATE = 5,
    PA_REGISTER = 6,
    PA_CAPABILITY = 8,
};

// Offsets within a message.
inline constexpr std::size_t PAYLOAD_HEAD_SIZE = 20;
inline constexpr std::size_t TWAIN_HEADER_SIZE = 54;
inline constexpr std::size_t OFF_PAYLOAD_LENGTH = 0;
inline constexpr std::size_t OFF_SUBCHANNEL = 4;
inline constexpr std::size_t OFF_SEQNUM = 8;
inline constexpr std::size_t OFF_MESSAGE_TYPE = 12;
inline constexpr std::size_t OFF_DG = 20;
inline constexpr std::size_t OFF_DAT = 24;
inline constexpr std::size_t OFF_MSG = 28;
inline constexpr std::size_t OFF_RETURN_CODE = 32;
// Window-handle fields that the driver rewrites in requests.
inline constexpr std::size_t OFF_UI_PARENT_WINDOW = 62;    // DAT_USERINTERFACE
inline constexpr std::size_t OFF_USERSELECT_WINDOW = 106;  // DAT_IDENTITY / MSG_USERSELECT

inline constexpr std::uint32_t PA_TERMINATE_SIZE = 54;
inline constexpr std::uint32_t PA_REGISTER_SIZE = 24;
inline constexpr std::uint32_t PA_CAPABILITY_SIZE = 44;
inline constexpr std::size_t OFF_REGISTER_SUBCHANNEL = 20;
inline constexpr std::size_t OFF_CAP_COMMITTED = 20;
inline constexpr std::size_t OFF_CAP_OFFERED = 28;
inline constexpr std::size_t OFF_CAP_REQUESTED = 36;

inline std::uint32_t PayloadLength(const std::uint8_t* m) { return LoadU32(m + OFF_PAYLOAD_LENGTH); }
inline std::uint32_t PayloadSubchannel(const std::uint8_t* m) { return LoadU32(m + OFF_SUBCHANNEL); }
inline std::uint32_t PayloadSeqNum(const std::uint8_t* m) { return LoadU32(m + OFF_SEQNUM); }
inline std::uint32_t PayloadMessageType(const std::uint8_t* m) { return LoadU32(m + OFF_MESSAGE_TYPE); }
// The TWAIN header: only for messages of at least TWAIN_HEADER_SIZE bytes.
inline std::uint32_t PayloadDG(const std::uint8_t* m) { return LoadU32(m + OFF_DG); }
inline std::uint32_t PayloadDAT(const std::uint8_t* m) { return LoadU32(m + OFF_DAT); }
inline std::uint32_t PayloadMSG(const std::uint8_t* m) { return LoadU32(m + OFF_MSG); }
inline std::uint16_t PayloadReturnCode(const std::uint8_t* m) { return LoadU16(m + OFF_RETURN_CODE); }

inline bool IsTriplet(const std::uint8_t* m, std::uint32_t dg, std::uint32_t dat, std::uint32_t msg) {
    return PayloadDG(m) == dg && PayloadDAT(m) == dat && PayloadMSG(m) == msg;
}

// Writes the 20-byte head; bytes 16 to 19 become 0.
inline void WritePayloadHead(std::uint8_t* m, std::uint32_t length, std::uint32_t subchannel, std::uint32_t seqNum,
                             std::uint32_t type) {
    StoreU32(m + OFF_PAYLOAD_LENGTH, length);
    StoreU32(m + OFF_SUBCHANNEL, subchannel);
    StoreU32(m + OFF_SEQNUM, seqNum);
    StoreU32(m + OFF_MESSAGE_TYPE, type);
    StoreU32(m + 16, 0);
}

inline void SetPayloadMessageType(std::uint8_t* m, std::uint32_t type) { StoreU32(m + OFF_MESSAGE_TYPE, type); }
// Only for messages of at least TWAIN_HEADER_SIZE bytes.
inline void SetPayloadReturnCode(std::uint8_t* m, std::uint16_t code) { StoreU16(m + OFF_RETURN_CODE, code); }

// Turns a request (at least TWAIN_HEADER_SIZE bytes) into the driver's own
// answer in place; every other byte stays as the server sent it.
inline void TurnRequestIntoAnswer(std::uint8_t* m, std::uint16_t returnCode) {
    SetPayloadMessageType(m, PA_RESPONSE);
    SetPayloadReturnCode(m, returnCode);
}

// PA_TERMINATE: 54 bytes, all 0 but its length and type.
inline void BuildTerminateMessage(std::uint8_t* m) {
    for (std::size_t i = 0; i < PA_TERMINATE_SIZE; ++i) m[i] = 0;
    WritePayloadHead(m, PA_TERMINATE_SIZE, 0, 0, PA_TERMINATE);
}

// PA_CAPABILITY: 44 bytes, the three sets behind a head of length and type.
inline void BuildCapabilityMessage(std::uint8_t* m, const BindCaps& committed, const BindCaps& offered,
                                   const BindCaps& requested) {
    WritePayloadHead(m, PA_CAPABILITY_SIZE, 0, 0, PA_CAPABILITY);
    StoreBindCaps(m + OFF_CAP_COMMITTED, committed);
    StoreBindCaps(m + OFF_CAP_OFFERED, offered);
    StoreBindCaps(m + OFF_CAP_REQUESTED, requested);
}

// The Subchannel that a PA_REGISTER of length bytes announces: the value at
// offset 20, or 0 when the message ends before offset 24.
inline std::uint32_t RegisterSubchannel(const std::uint8_t* m, std::uint32_t length) {
    return length >= OFF_REGISTER_SUBCHANNEL + 4 ? LoadU32(m + OFF_REGISTER_SUBCHANNEL) : 0;
}

}  // namespace orvan
