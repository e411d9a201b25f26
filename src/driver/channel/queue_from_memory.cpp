// Answers that the driver sends from a whole payload in memory: a request
// answered in the proxy's place, and a payload sent back as it is. Both copy
// the payload; it stays the caller's.
#include <cstring>
#include "driver/trace/debug_text.h"
#include "driver/trace/proxy_points.h"
#include "driver/trace/trace.h"
#include "outgoing_queue.h"
#include "packet_cutter.h"

#include "protocol/twain_data.h"
#include "protocol/twain_message.h"
#include "twain/twain_values.h"

namespace orvan {

namespace {

using trace::Class;
using trace::Component;
namespace tp = trace_proxy;

// A payload in memory always travels: one of 0 bytes as one packet with no
// payload.
PayloadCut MemoryCut(const std::uint8_t* payload, std::uint16_t command, std::uint16_t perPacket,
                     void (*announce)(const TWAIN_REQUEST_PACKET&)) {
    // The total is the payload's own length field, so the caller must hold that many bytes.
    // perPacket must be above 0, which the callers ensure by checking MaxWriteSize first. For 250
    // bytes at 100 a packet the count is 3, and PieceSize cuts 100, 100 and 50.
    const std::uint32_t total = PayloadLength(payload);
    return PayloadCut{command,
                      PayloadSubchannel(payload),
                      PayloadSeqNum(payload),
                      total,
                      total == 0 ? 1 : PacketCountFor(total, perPacket),
                      perPacket,
                      announce};
}

// Cuts the whole payload, which lies in memory, and queues it.
QueueResult CutAndLinkPayload(const PayloadCut& cut, const std::uint8_t* payload) {
    // There is no pipe: the pieces add up to cut.Total, so ReadSource finds all of them in memory.
    ByteSource source{payload, cut.Total, nullptr};
    return CutAndLink(cut, &source);
}

// The texts and traces show the first packet's fields.
void AnnounceExit(const TWAIN_REQUEST_PACKET& h) {
    // CutBlock announces every packet before it copies the payload. Without this test a long
    // answer would repeat the texts, and even so they can appear for a cut that then fails.
    if (h.PacketIndex != 1) return;
    DebugTextValue("QueueTwainPayloadforExit: PacketPayloadSize %d\n", h.PacketPayloadSize);
    DebugTextValue("QueueTwainPayloadforExit: Length %d\n", h.Length);
}

void AnnounceBack(const TWAIN_REQUEST_PACKET& h) {
    if (h.PacketIndex != 1) return;
    DebugTextValue("QueueTwainPayloadBackToOutgoingQueue: PacketPayloadSize %d\n", h.PacketPayloadSize);
    DebugTextValue("QueueTwainPayloadBackToOutgoingQueue: Length %d\n", h.Length);
    trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_PACKET, Class::Info, h.PacketPayloadSize, h.Length);
}

QueueResult ReportExit(QueueResult r) {
    switch (r) {
    case QueueResult::Queued: DebugText("QueueTwainPayloadforExit: Success Exit\n"); break;
    case QueueResult::NothingGiven: DebugText("QueueTwainPayloadforExit: Null Payload Exit\n"); break;
    case QueueResult::NoPacket: DebugText("QueueTwainPayloadforExit: Fail Exit 1\n"); break;
    case QueueResult::NoNode: DebugText("QueueTwainPayloadforExit: Fail Exit 2\n"); break;
    case QueueResult::PacketTooSmall: DebugText("QueueTwainPayloadforExit: Fail Exit 3\n"); break;
    // Results without a case of their own, such as QueueStopped, share this text.
    default: DebugText("QueueTwainPayloadforExit: Fail Exit 4\n"); break;
    }
    return r;
}

// Hands r back unchanged, so that callers report and return in one step. Only success, a null
// payload and a missing packet also leave a trace point.
QueueResult ReportBack(QueueResult r) {
    switch (r) {
    case QueueResult::Queued:
        DebugText("QueueTwainPayloadBackToOutgoingQueue: Success Exit\n");
        trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_SUCCESS, Class::EntryExit);
        break;
    case QueueResult::NothingGiven:
        DebugText("QueueTwainPayloadBackToOutgoingQueue: Null Payload Exit\n");
        trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_NULL_PAYLOAD, Class::Info);
        break;
    case QueueResult::NoPacket:
        DebugText("QueueTwainPayloadBackToOutgoingQueue: Fail Exit 1\n");
        trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_NO_PACKET, Class::Error);
        break;
    case QueueResult::NoNode: DebugText("QueueTwainPayloadBackToOutgoingQueue: Fail Exit 2\n"); break;
    case QueueResult::PacketTooSmall: DebugText("QueueTwainPayloadBackToOutgoingQueue: Fail Exit 3\n"); break;
    default: DebugText("QueueTwainPayloadBackToOutgoingQueue: Fail Exit 4\n"); break;
    }
    return r;
}

QueueResult AnswerInProxysPlace(std::uint8_t* payload, std::uint16_t maxWriteSize) {
    if (!payload) return QueueResult::NothingGiven;
    // Checked before the payload is changed, and before PayloadPerPacketOf, whose 16-bit result
    // would be 0 or wrap: a MaxWriteSize 10 below the header size would give 65526.
    if (maxWriteSize <= TWAIN_PACKET_HEADER_SIZE) return QueueResult::PacketTooSmall;
    // The request becomes its own answer; a MSG_CLOSEDSM keeps its code.
    const std::uint32_t oldType = PayloadMessageType(payload);
    const std::uint16_t oldCode = PayloadReturnCode(payload);
    SetPayloadMessageType(payload, PA_RESPONSE);
    if (PayloadMSG(payload) != MSG_CLOSEDSM) SetPayloadReturnCode(payload, TWRC_FAILURE);
    const QueueResult r =
        CutAndLinkPayload(MemoryCut(payload, TWAIN_RESPONSE, PayloadPerPacketOf(maxWriteSize), AnnounceExit), payload);
    // After any other failure, such as QueueStopped, the payload keeps the answer's type and code.
    if (r == QueueResult::NoPacket) {
        // A packet that cannot be had leaves the payload as it came.
        SetPayloadMessageType(payload, oldType);
        SetPayloadReturnCode(payload, oldCode);
    }
    return r;
}

}  // namespace

bool ReserveAnswer(AnswerReserve* r) {
    r->Packet = static_cast<std::uint8_t*>(platform::HeapAlloc(TWAIN_PACKET_HEADER_SIZE + TWAIN_HEADER_SIZE));
    r->Node = static_cast<PacketNode*>(platform::HeapAlloc(sizeof(PacketNode)));
    // Both blocks are asked for before the test, so one check covers either failure and
    // ReleaseReserve gives back the one that was had.
    if (r->Packet && r->Node) return true;
    ReleaseReserve(r);
    return false;
}

void ReleaseReserve(AnswerReserve* r) {
    platform::HeapFree(r->Packet);
    platform::HeapFree(r->Node);
    // An empty reserve sends AnswerFromHeader to the ordinary cut, and a second release finds no
    // stale pointer.
    r->Packet = nullptr;
    r->Node = nullptr;
}

QueueResult AnswerFromHeader(const std::uint8_t* header, std::uint16_t condition, AnswerReserve* reserve) {
    std::uint8_t answer[TWAIN_HEADER_SIZE];
    std::memcpy(answer, header, sizeof answer);
    StoreU32(answer + OFF_PAYLOAD_LENGTH, TWAIN_HEADER_SIZE);
    SetPayloadMessageType(answer, PA_RESPONSE);
    SetPayloadReturnCode(answer, TWRC_FAILURE);
    StoreU16(answer + twain::OFF_CONDITION_CODE, condition);
    const std::uint16_t maxWriteSize = MaxWriteSizeNow();
    if (maxWriteSize <= TWAIN_PACKET_HEADER_SIZE) return QueueResult::PacketTooSmall;
    const PayloadCut cut = MemoryCut(answer, TWAIN_RESPONSE, PayloadPerPacketOf(maxWriteSize), nullptr);
    if (cut.PacketCount > 1 || !reserve->Packet || !reserve->Node) {
        // A host packet too small for the header: the ordinary cut.
        ByteSource source{answer, cut.Total, nullptr};
        return CutAndLink(cut, &source);
    }
    TWAIN_REQUEST_PACKET h{};
    h.Length = static_cast<std::uint16_t>(TWAIN_PACKET_HEADER_SIZE + TWAIN_HEADER_SIZE);
    h.WoxCommand = TWAIN_RESPONSE;
    h.Subchannel = cut.Subchannel;
    h.SeqNum = cut.SeqNum;
    h.PacketCount = 1;
    h.PacketIndex = 1;
    h.TotalPayloadSize = TWAIN_HEADER_SIZE;
    h.PacketPayloadSize = TWAIN_HEADER_SIZE;
    WriteTwainRequestPacket(reserve->Packet, h);
    std::memcpy(reserve->Packet + TWAIN_PACKET_HEADER_SIZE, answer, TWAIN_HEADER_SIZE);
    reserve->Node->Packet = reserve->Packet;
    reserve->Node->Piece = nullptr;
    PacketChain chain;
    ChainAppend(&chain, reserve->Node);
    const QueueResult r = LinkChain(&chain);
    if (r == QueueResult::Queued) {
        reserve->Packet = nullptr;
        reserve->Node = nullptr;
    }
    return r;
}

QueueResult QueueTwainPayloadforExit(std::uint8_t* payload) {
    // Read once, so that the texts and the cut work with the same value even if it is set anew
    // meanwhile.
    const std::uint16_t maxWriteSize = MaxWriteSizeNow();
    DebugText("QueueTwainPayloadforExit: Entry\n");
    DebugTextValue("QueueTwainPayloadforExit: MaxWriteSize %d\n", maxWriteSize);
    DebugTextValue("QueueTwainPayloadforExit: sizeof(TWAIN_REQUEST_PACKET) %d\n", TWAIN_PACKET_HEADER_SIZE);
    DebugTextValue("QueueTwainPayloadforExit: PayloadPerPacket %d\n", PayloadPerPacketOf(maxWriteSize));
    return ReportExit(AnswerInProxysPlace(payload, maxWriteSize));
}

QueueResult QueueTwainPayloadBackToOutgoingQueue(const std::uint8_t* payload) {
    const std::uint16_t maxWriteSize = MaxWriteSizeNow();
    if (!payload) return ReportBack(QueueResult::NothingGiven);
    DebugText("QueueTwainPayloadBackToOutgoingQueue: Entry\n");
    trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_ENTRY, Class::EntryExit);
    DebugTextValue("QueueTwainPayloadBackToOutgoingQueue: sizeof(TWAIN_REQUEST_PACKET) %d\n", TWAIN_PACKET_HEADER_SIZE);
    trace::Point(Component::Proxy, tp::BACK_TO_QUEUE_HEADER_SIZE, Class::Info, TWAIN_PACKET_HEADER_SIZE);
    if (maxWriteSize <= TWAIN_PACKET_HEADER_SIZE) return ReportBack(QueueResult::PacketTooSmall);

    const PayloadCut cut = MemoryCut(payload, CommandForMessageType(PayloadMessageType(payload)),
                                     PayloadPerPacketOf(maxWriteSize), AnnounceBack);
    // Several packets are linked in one step, so no other producer's packet comes between them,
    // and a failure queues none.
    if (cut.PacketCount > 1) return ReportBack(CutAndLinkPayload(cut, payload));
    // One packet goes through QueueWoxPacket, which tells its own failure.
    ByteSource source{payload, cut.Total, nullptr};
    QueueResult failure = QueueResult::Queued;
    // This block has no node in front, so QueueWoxPacket allocates one and can fail with NoNode. A
    // payload of 0 bytes comes this way too, as a header alone.
    std::uint8_t* packet = CutPacket(cut, 1, &source, &failure);
    if (!packet) return ReportBack(failure);
    const QueueResult r = QueueWoxPacket(packet);
    if (r != QueueResult::Queued) {
        platform::HeapFree(packet);
        return r;
    }
    return ReportBack(r);
}

}  // namespace orvan
