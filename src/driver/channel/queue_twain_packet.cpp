// QueueTwainPacket: a proxy's message streamed from its pipe straight into
// channel packets, queued together once the last one is built.
#include "driver/trace/debug_text.h"
#include "outgoing_queue.h"
#include "packet_cutter.h"
#include "protocol/twain_message.h"

namespace orvan {

namespace {

// The pipe's bytes are read in pieces this large, on the reader thread's
// stack.
constexpr std::uint32_t kStageSize = platform::kPipeReadPiece;

const char* StreamText(QueueResult r) {
    switch (r) {
    case QueueResult::Queued: return "QueueTwainPacket: Success Exit\n";
    case QueueResult::NothingGiven: return "QueueTwainPacket: Null Payload Exit\n";
    case QueueResult::NoPacket: return "QueueTwainPacket: Fail Exit 1\n";
    case QueueResult::NoNode: return "QueueTwainPacket: Fail Exit 2\n";
    case QueueResult::HeadTooShort: return "QueueTwainPacket: Fail Exit 3\n";
    case QueueResult::ShortRead: return "QueueTwainPacket: Fail Exit 4\n";
    case QueueResult::PacketTooSmall: return "QueueTwainPacket: Fail Exit 5\n";
    case QueueResult::QueueStopped: return "QueueTwainPacket: Fail Exit 6\n";
    case QueueResult::OverBudget: return "QueueTwainPacket: Answer over the memory budget, skipped\n";
    }
    return "";
}

void AnnouncePacket(const TWAIN_REQUEST_PACKET& h) {
    DebugTextValue("QueueTwainPacket: PacketPayloadSize %d\n", h.PacketPayloadSize);
    DebugTextValue("QueueTwainPacket: Length %d\n", h.Length);
    DebugTextValue("QueueTwainPacket: SeqNum %d\n", h.SeqNum);
    DebugTextValue("QueueTwainPacket: WoxCommand %d\n", h.WoxCommand);
}

std::uint64_t AnswerBudget() {
    std::uint64_t available = 0;
    if (platform::AvailablePhysicalMemory(&available) && available / 2 < ANSWER_BUDGET_CAP) return available / 2;
    return ANSWER_BUDGET_CAP;
}

QueueResult Stream(PipeChannel* channel, const std::uint8_t* head, std::uint16_t maxWriteSize) {
    if (!head) return QueueResult::NothingGiven;
    const std::uint32_t total = PayloadLength(head);
    // The head itself is 20 bytes: a shorter message cannot carry it.
    if (total > 0 && total < PAYLOAD_HEAD_SIZE) return QueueResult::HeadTooShort;
    // Below 27 no packet has room for a payload byte (and the size wraps).
    if (total > 0 && maxWriteSize <= TWAIN_PACKET_HEADER_SIZE) return QueueResult::PacketTooSmall;

    const std::uint16_t perPacket = PayloadPerPacketOf(maxWriteSize);
    const PayloadCut cut{CommandForMessageType(PayloadMessageType(head)),
                         PayloadSubchannel(head),
                         PayloadSeqNum(head),
                         total,
                         total > 0 ? PacketCountFor(total, perPacket) : 0,
                         perPacket,
                         AnnouncePacket};
    // What the packets will hold, counted against the budget while they
    // are cut; the queue takes them over once they are linked.
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(total) + static_cast<std::uint64_t>(cut.PacketCount) * TWAIN_PACKET_HEADER_SIZE;
    std::atomic<std::uint64_t>& held = DriverQueue().AnswerBytes;
    if (held.fetch_add(bytes) + bytes > AnswerBudget()) {
        held.fetch_sub(bytes);
        return QueueResult::OverBudget;
    }
    // The head first, then the rest of the message from the channel, taken
    // in pieces through the stage.
    std::uint8_t stage[kStageSize];
    ByteSource source{head, PAYLOAD_HEAD_SIZE, channel};
    source.Stage = stage;
    source.StageSize = kStageSize;
    source.PipeLeft = total > PAYLOAD_HEAD_SIZE ? total - PAYLOAD_HEAD_SIZE : 0;
    const QueueResult r = CutAndLink(cut, &source);
    held.fetch_sub(bytes);
    return r;
}

}  // namespace

QueueResult QueueTwainPacket(PipeChannel* channel, const std::uint8_t* head) {
    // Read once: every packet of this message is cut to the same size.
    const std::uint16_t maxWriteSize = MaxWriteSizeNow();
    DebugText("QueueTwainPacket: Entry\n");
    DebugTextValue("QueueTwainPacket: MaxWriteSize %d\n", maxWriteSize);
    DebugTextValue("QueueTwainPacket: sizeof(TWAIN_REQUEST_PACKET) %d\n", TWAIN_PACKET_HEADER_SIZE);
    DebugTextValue("QueueTwainPacket: PayloadPerPacket %d\n", PayloadPerPacketOf(maxWriteSize));
    const QueueResult r = Stream(channel, head, maxWriteSize);
    DebugText(StreamText(r));
    return r;
}

}  // namespace orvan
