// Dispatch of arriving packets, and the bind exchange: the server asks, the
// driver offers, the server commits.
#include "negotiation.h"

#include "driver/trace/debug_text.h"
#include "outgoing_queue.h"
#include "platform/platform.h"
#include "protocol/packet_formats.h"
#include "reassembly.h"

namespace orvan {

namespace {

// The driver's offer before the server's compression level is weighed.
constexpr BindCaps kOffer{3, 0, 1, 1};
// Levels from this one on are beyond what the server may ask for.
constexpr std::uint16_t kFirstUnsupportedLevel = 4;
constexpr std::uint16_t kLowCompression = 1;

// Why a bind packet was not taken, or where its block walk stopped.
enum class BindFault {
    None,
    MidRequest,         // a request is half received
    TooShort,           // Size Error 1
    LengthMismatch,     // Size Error 2
    NoBlockHead,        // Size Error 3
    BlockBeyondPacket,  // Size Error 4
    ValueBeyondPacket,  // Size Error 5 to 8, by CapType 1 to 4
};

// The texts of one handler.
struct BindTexts {
    const char* invalidState;  // with RecvState
    const char* sizeError[8];  // Size Error 1 to 8
};

const BindTexts kRequestTexts = {
    "ProcessBindRequest: BIND_REQUEST Error - Invalid RecvState (%d).\n",
    {"ProcessBindRequest: Size Error 1\n", "ProcessBindRequest: Size Error 2\n", "ProcessBindRequest: Size Error 3\n",
     "ProcessBindRequest: Size Error 4\n", "ProcessBindRequest: Size Error 5\n", "ProcessBindRequest: Size Error 6\n",
     "ProcessBindRequest: Size Error 7\n", "ProcessBindRequest: Size Error 8\n"},
};

const BindTexts kCommitTexts = {
    "ProcessBindCommit: BIND_COMMIT Error - Invalid RecvState (%d).\n",
    {"ProcessBindCommit: Size Error 1\n", "ProcessBindCommit: Size Error 2\n", "ProcessBindCommit: Size Error 3\n",
     "ProcessBindCommit: Size Error 4\n", "ProcessBindCommit: Size Error 5\n", "ProcessBindCommit: Size Error 6\n",
     "ProcessBindCommit: Size Error 7\n", "ProcessBindCommit: Size Error 8\n"},
};

// The Size Error text of a fault; capType picks among 5 to 8.
const char* SizeErrorText(const BindTexts& texts, BindFault fault, std::uint16_t capType) {
    switch (fault) {
    case BindFault::TooShort: return texts.sizeError[0];
    case BindFault::LengthMismatch: return texts.sizeError[1];
    case BindFault::NoBlockHead: return texts.sizeError[2];
    case BindFault::BlockBeyondPacket: return texts.sizeError[3];
    case BindFault::ValueBeyondPacket: return texts.sizeError[4 + capType - CAP_TYPE_CAP1];
    default: return nullptr;
    }
}

// What both handlers check before they read a block. A bind packet is taken
// only between requests; one that comes in the middle of a request gives
// that request up and is dropped.
BindFault CheckBindPacket(const BindTexts& texts, const std::uint8_t* packet, std::uint16_t length,
                          BindPacketHead* head) {
    const std::uint32_t state = CurrentRecvState();
    if (state != RECV_IDLE) {
        DebugTextValue(texts.invalidState, state);
        ResetReassembly(RECV_IDLE);
        return BindFault::MidRequest;
    }
    BindFault fault = BindFault::None;
    if (!ReadBindPacketHead(packet, length, head))
        fault = BindFault::TooShort;
    else if (head->Length != length)
        fault = BindFault::LengthMismatch;
    if (fault != BindFault::None) DebugText(SizeErrorText(texts, fault, 0));
    return fault;
}

// Reads the capability blocks into caps; stops at the first block that
// does not fit, with what was read before it kept. Every read is checked
// against the host's length, and the 32-bit sums cannot overflow.
BindFault WalkCapBlocks(const std::uint8_t* packet, std::uint16_t length, const BindPacketHead& head,
                        const BindTexts& texts, BindCaps* caps) {
    std::uint32_t offset = head.FirstCapOffset;
    for (unsigned k = 0; k < head.CapCount; ++k) {
        CapBlockHead block{};
        BindFault fault = BindFault::None;
        if (!ReadCapBlockHead(packet, length, offset, &block))
            fault = BindFault::NoBlockHead;
        else if (!Within(length, offset, block.CapSize))
            fault = BindFault::BlockBeyondPacket;
        else if (IsKnownCapType(block.CapType) && !ReadCapValue(packet, length, offset, block.CapType, caps))
            fault = BindFault::ValueBeyondPacket;
        if (fault != BindFault::None) {
            DebugText(SizeErrorText(texts, fault, block.CapType));
            return fault;
        }
        // Stays within the packet, so the 16-bit offset never wraps; a
        // CapSize of 0 reads the same block again.
        offset = static_cast<std::uint16_t>(offset + block.CapSize);
    }
    return BindFault::None;
}

}  // namespace

void ProcessIncomingVCPacket(const std::uint8_t* packet, std::uint16_t length) {
    PacketHeader header;
    if (!ReadPacketHeader(packet, length, &header)) return;
    switch (header.WoxCommand) {
    case BIND_REQUEST: ProcessBindRequest(packet, length); break;
    case BIND_COMMIT: ProcessBindCommit(packet, length); break;
    case TWAIN_REQUEST: ProcessTwainRequest(packet, length); break;
    default:
        DebugTextValue("ProcessIncomingVCPacket: not any know Twain request (WoxCommand 0x%x).\n", header.WoxCommand);
        break;
    }
}

void ProcessBindRequest(const std::uint8_t* packet, std::uint16_t length) {
    DebugText("ProcessBindRequest: BIND_REQUEST received.\n");
    BindPacketHead head;
    if (CheckBindPacket(kRequestTexts, packet, length, &head) != BindFault::None) return;

    BindSets& sets = DriverBindSets();
    BindCaps requested{};
    BindCaps offered = kOffer;
    sets.RequestedCaps.Store(requested);
    sets.OfferedCaps.Store(offered);
    const BindFault walk = WalkCapBlocks(packet, length, head, kRequestTexts, &requested);
    sets.RequestedCaps.Store(requested);
    if (walk != BindFault::None) return;

    if (requested.CompressionLevel >= kFirstUnsupportedLevel) {
        offered.CompressionLevel = kLowCompression;
        DebugTextValue("ProcessBindRequest: Server compression level unsupported (%d) - set to LOW compression.\n",
                       requested.CompressionLevel);
    } else {
        offered.CompressionLevel = requested.CompressionLevel;
    }
    sets.OfferedCaps.Store(offered);

    auto* response = static_cast<std::uint8_t*>(platform::HeapAlloc(BIND_RESPONSE_SIZE));
    if (!response) {
        DebugText("ProcessBindRequest: BIND_REQUEST Error - not enough memory for BIND_RESPONSE.\n");
        return;
    }
    BuildBindResponse(response, offered);
    DebugText("ProcessBindRequest: Sending BIND_RESPONSE to the server.\n");
    if (QueueWoxPacket(response) != QueueResult::Queued) platform::HeapFree(response);
}

void ProcessBindCommit(const std::uint8_t* packet, std::uint16_t length) {
    DebugText("ProcessBindCommit: BIND_COMMIT received.\n");
    BindPacketHead head;
    if (CheckBindPacket(kCommitTexts, packet, length, &head) != BindFault::None) return;

    BindSets& sets = DriverBindSets();
    BindCaps committed{};
    sets.CommittedCaps.Store(committed);
    const BindFault walk = WalkCapBlocks(packet, length, head, kCommitTexts, &committed);
    sets.CommittedCaps.Store(committed);
    // Kept as committed: the driver itself never compresses.
    if (walk == BindFault::None && committed.CompressionLevel >= kFirstUnsupportedLevel)
        DebugTextValue("ProcessBindCommit: Server insists on invalid compression level (%d).\n",
                       committed.CompressionLevel);
}

}  // namespace orvan
