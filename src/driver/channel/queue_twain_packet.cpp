// QueueTwainPacket: a proxy's message streamed from its pipe straight into
// channel packets, queued together once the last one is built.
#include <cstring>

#include "driver/trace/debug_text.h"
#include "outgoing_queue.h"
#include "packet_chain.h"
#include "pipe/pipe_channel.h"
#include "platform/platform.h"
#include "protocol/twain_message.h"

namespace orvan {

namespace {

// All n bytes of the current message, or failure: a message shorter than
// its head says, or a broken pipe, gives no packet partly filled.
bool ReadExactly(PipeChannel* channel, std::uint8_t* destination, std::uint32_t n) {
    if (!channel) return false;
    std::uint32_t got = 0;
    return PipeChannelRead(channel, destination, n, &got) == 1 && got == n;
}

int Fail(PacketChain* chain, const char* text) {
    ChainRelease(chain);
    DebugText(text);
    return 0;
}

}  // namespace

int QueueTwainPacket(PipeChannel* channel, const std::uint8_t* head) {
    // Read once: every packet of this message is cut to the same size.
    const std::uint16_t maxWriteSize = MaxWriteSizeNow();
    const std::uint16_t perPacket = PayloadPerPacketOf(maxWriteSize);
    DebugText("QueueTwainPacket: Entry\n");
    DebugTextValue("QueueTwainPacket: MaxWriteSize %d\n", maxWriteSize);
    DebugTextValue("QueueTwainPacket: sizeof(TWAIN_REQUEST_PACKET) %d\n", TWAIN_PACKET_HEADER_SIZE);
    DebugTextValue("QueueTwainPacket: PayloadPerPacket %d\n", perPacket);
    if (!head) {
        DebugText("QueueTwainPacket: Null Payload Exit\n");
        return 1;
    }

    PacketChain chain;
    const std::uint32_t total = PayloadLength(head);
    // The head itself is 20 bytes: a shorter message cannot carry it.
    if (total > 0 && total < PAYLOAD_HEAD_SIZE) return Fail(&chain, "QueueTwainPacket: Fail Exit 3\n");
    // Below 27 no packet has room for a payload byte (and the size wraps).
    if (total > 0 && maxWriteSize <= TWAIN_PACKET_HEADER_SIZE) return Fail(&chain, "QueueTwainPacket: Fail Exit 5\n");

    const std::uint16_t command = CommandForMessageType(PayloadMessageType(head));
    const std::uint32_t subchannel = PayloadSubchannel(head);
    const std::uint32_t seqNum = PayloadSeqNum(head);
    const std::uint32_t packetCount = total > 0 ? PacketCountFor(total, perPacket) : 0;
    std::uint32_t remaining = total;
    std::uint32_t index = 1;
    std::uint32_t headLeft = PAYLOAD_HEAD_SIZE;  // head bytes not yet placed

    while (remaining > 0) {
        const auto piece = static_cast<std::uint16_t>(remaining < perPacket ? remaining : perPacket);
        auto* packet = static_cast<std::uint8_t*>(platform::HeapAlloc(TWAIN_PACKET_HEADER_SIZE + piece));
        if (!packet) return Fail(&chain, "QueueTwainPacket: Fail Exit 1\n");
        FillTwainPacketHeader(packet, command, subchannel, seqNum, packetCount, index, total, piece);
        DebugTextValue("QueueTwainPacket: PacketPayloadSize %d\n", piece);
        DebugTextValue("QueueTwainPacket: Length %d\n", TWAIN_PACKET_HEADER_SIZE + piece);
        DebugTextValue("QueueTwainPacket: SeqNum %d\n", seqNum);
        DebugTextValue("QueueTwainPacket: WoxCommand %d\n", command);

        // The head first (it fits the first packet unless packets are very
        // small), then the rest of the message from the channel.
        std::uint8_t* payload = packet + TWAIN_PACKET_HEADER_SIZE;
        const std::uint32_t fromHead = headLeft < piece ? headLeft : piece;
        std::memcpy(payload, head + (PAYLOAD_HEAD_SIZE - headLeft), fromHead);
        headLeft -= fromHead;
        const std::uint32_t fromChannel = piece - fromHead;
        if (fromChannel > 0 && !ReadExactly(channel, payload + fromHead, fromChannel)) {
            platform::HeapFree(packet);
            return Fail(&chain, "QueueTwainPacket: Fail Exit 4\n");
        }
        remaining -= piece;
        index += 1;

        auto* node = static_cast<PacketNode*>(platform::HeapAlloc(sizeof(PacketNode)));
        if (!node) {
            platform::HeapFree(packet);
            return Fail(&chain, "QueueTwainPacket: Fail Exit 2\n");
        }
        node->Packet = packet;
        ChainAppend(&chain, node);
    }

    if (!LinkChain(&chain)) return Fail(&chain, "QueueTwainPacket: Fail Exit 6\n");
    DebugText("QueueTwainPacket: Success Exit\n");
    return 1;
}

}  // namespace orvan
