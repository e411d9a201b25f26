// Dispatch of arriving packets, and the bind exchange: the server asks, the
// driver offers, the server commits.
#include "negotiation.h"

#include "driver/trace/debug_text.h"
#include "outgoing_queue.h"
#include "platform/platform.h"
#include "protocol/packet_formats.h"
#include "reassembly.h"

namespace orvan {

SharedBindCaps RequestedCaps;
SharedBindCaps OfferedCaps;
SharedBindCaps CommittedCaps;

namespace {

// The driver's offer before the server's compression level is weighed.
constexpr BindCaps kOffer{3, 0, 1, 1};
// Levels from this one on are beyond what the server may ask for.
constexpr std::uint16_t kFirstUnsupportedLevel = 4;
constexpr std::uint16_t kLowCompression = 1;

// Size Error 3 to 8 of one handler.
struct WalkTexts {
    const char* blockHead;     // 3
    const char* blockSize;     // 4
    const char* typeValue[4];  // 5 to 8, by CapType 1 to 4
};

const WalkTexts kRequestTexts = {
    "ProcessBindRequest: Size Error 3\n",
    "ProcessBindRequest: Size Error 4\n",
    {"ProcessBindRequest: Size Error 5\n", "ProcessBindRequest: Size Error 6\n", "ProcessBindRequest: Size Error 7\n",
     "ProcessBindRequest: Size Error 8\n"},
};

const WalkTexts kCommitTexts = {
    "ProcessBindCommit: Size Error 3\n",
    "ProcessBindCommit: Size Error 4\n",
    {"ProcessBindCommit: Size Error 5\n", "ProcessBindCommit: Size Error 6\n", "ProcessBindCommit: Size Error 7\n",
     "ProcessBindCommit: Size Error 8\n"},
};

// Reads the capability blocks into caps; false when a block does not fit,
// with what was read before it kept. Every read is checked against the
// host's length, and the 32-bit sums cannot overflow.
bool WalkCapBlocks(const std::uint8_t* packet, std::uint16_t length, const BindPacketHead& head, const WalkTexts& texts,
                   BindCaps* caps) {
    std::uint32_t offset = head.FirstCapOffset;
    for (unsigned k = 0; k < head.CapCount; ++k) {
        CapBlockHead block;
        if (!ReadCapBlockHead(packet, length, offset, &block)) {
            DebugText(texts.blockHead);
            return false;
        }
        if (!Within(length, offset, block.CapSize)) {
            DebugText(texts.blockSize);
            return false;
        }
        if (IsKnownCapType(block.CapType) && !ReadCapValue(packet, length, offset, block.CapType, caps)) {
            DebugText(texts.typeValue[block.CapType - CAP_TYPE_CAP1]);
            return false;
        }
        // Stays within the packet, so the 16-bit offset never wraps; a
        // CapSize of 0 reads the same block again.
        offset = static_cast<std::uint16_t>(offset + block.CapSize);
    }
    return true;
}

// A bind packet is taken only between requests; one that comes in the
// middle of a request gives that request up and is dropped.
bool TakeBindPacket(const char* invalidStateText) {
    const std::uint32_t state = CurrentRecvState();
    if (state == RECV_IDLE) return true;
    DebugTextValue(invalidStateText, state);
    ResetReassembly(RECV_IDLE);
    return false;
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
    if (!TakeBindPacket("ProcessBindRequest: BIND_REQUEST Error - Invalid RecvState (%d).\n")) return;
    BindPacketHead head;
    if (!ReadBindPacketHead(packet, length, &head)) {
        DebugText("ProcessBindRequest: Size Error 1\n");
        return;
    }
    if (head.Length != length) {
        DebugText("ProcessBindRequest: Size Error 2\n");
        return;
    }

    BindCaps requested{};
    BindCaps offered = kOffer;
    RequestedCaps.Store(requested);
    OfferedCaps.Store(offered);
    const bool whole = WalkCapBlocks(packet, length, head, kRequestTexts, &requested);
    RequestedCaps.Store(requested);
    if (!whole) return;

    if (requested.CompressionLevel >= kFirstUnsupportedLevel) {
        offered.CompressionLevel = kLowCompression;
        DebugTextValue("ProcessBindRequest: Server compression level unsupported (%d) - set to LOW compression.\n",
                       requested.CompressionLevel);
    } else {
        offered.CompressionLevel = requested.CompressionLevel;
    }
    OfferedCaps.Store(offered);

    auto* response = static_cast<std::uint8_t*>(platform::HeapAlloc(BIND_RESPONSE_SIZE));
    if (!response) {
        DebugText("ProcessBindRequest: BIND_REQUEST Error - not enough memory for BIND_RESPONSE.\n");
        return;
    }
    BuildBindResponse(response, offered);
    DebugText("ProcessBindRequest: Sending BIND_RESPONSE to the server.\n");
    if (!QueueWoxPacket(response)) platform::HeapFree(response);
}

void ProcessBindCommit(const std::uint8_t* packet, std::uint16_t length) {
    DebugText("ProcessBindCommit: BIND_COMMIT received.\n");
    if (!TakeBindPacket("ProcessBindCommit: BIND_COMMIT Error - Invalid RecvState (%d).\n")) return;
    BindPacketHead head;
    if (!ReadBindPacketHead(packet, length, &head)) {
        DebugText("ProcessBindCommit: Size Error 1\n");
        return;
    }
    if (head.Length != length) {
        DebugText("ProcessBindCommit: Size Error 2\n");
        return;
    }

    BindCaps committed{};
    CommittedCaps.Store(committed);
    const bool whole = WalkCapBlocks(packet, length, head, kCommitTexts, &committed);
    CommittedCaps.Store(committed);
    // Kept as committed: the driver itself never compresses.
    if (whole && committed.CompressionLevel >= kFirstUnsupportedLevel)
        DebugTextValue("ProcessBindCommit: Server insists on invalid compression level (%d).\n",
                       committed.CompressionLevel);
}

}  // namespace orvan
