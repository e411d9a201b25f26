// The OutgoingQueue: producers, fragmentation and SendQueueToServer's batches.
#include <functional>
#include <memory>
#include <thread>

#include "channel_test_support.h"
#include "driver/channel/packet_pieces.h"
#include "pipe/pipe_internal.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using platform::Fault;

// A channel whose current message is a proxy's message with its 20-byte head
// already read: the next ringBytes of it wait in the ring, the following
// pipeBytes come through a real pipe from a writer thread. closeEarly ends
// the pipe after those bytes, as a proxy that dies mid-message.
class MessageSource {
public:
    // The first 20 bytes of message are skipped, because the caller passes them to
    // QueueTwainPacket separately as the head. ringBytes is clamped to what follows the head, but
    // pipeBytes is not, so the two together must not exceed it. bodyLeft states how much of the
    // frame is still unread; its default 0xFFFFFFFF stands for "everything after the head", and a
    // smaller value builds a frame shorter than its head claims.
    MessageSource(const Bytes& message, std::uint32_t ringBytes, std::uint32_t pipeBytes, bool closeEarly = false,
                  std::uint32_t bodyLeft = 0xFFFFFFFF)
        : channel_(new PipeChannel{}) {
        const Bytes rest(message.begin() + 20, message.end());
        ringBytes = std::min<std::uint32_t>(ringBytes, static_cast<std::uint32_t>(rest.size()));
        std::copy(rest.begin(), rest.begin() + ringBytes, channel_->Ring);
        channel_->RingCount = ringBytes;
        // A completely filled ring wraps the write position back to 0, where it equals the read
        // position, so RingCount is what tells full from empty.
        channel_->RingWrite = ringBytes % PIPE_RING_SIZE;
        channel_->BodyLeft = bodyLeft != 0xFFFFFFFF ? bodyLeft : static_cast<std::uint32_t>(rest.size());
        // Without pipe bytes there is no handle and no thread, and the destructor's checks then
        // find nothing to release. With closeEarly a pipe is made even for zero bytes, so that the
        // reader meets its end.
        if (pipeBytes == 0 && !closeEarly) return;
        platform::OsHandle readEnd = 0, writeEnd = 0;
        // A fatal ASSERT_TRUE returns from the enclosing function with a value expression, which a
        // constructor does not allow, hence the EXPECT form.
        EXPECT_TRUE(platform::PipeCreate(&readEnd, &writeEnd, 0));
        channel_->ReadHandle = readEnd;
        writeEnd_.store(writeEnd);
        Bytes toWrite(rest.begin() + ringBytes, rest.begin() + ringBytes + pipeBytes);
        // The bytes are written from a thread because a pipe holds a limited amount: writing them
        // here could block before the test has reached its read. toWrite is captured by value,
        // since the local is gone once the constructor returns, while this stays valid because the
        // destructor joins the thread.
        writer_ = std::thread([this, toWrite, closeEarly] {
            std::uint32_t done = 0;
            const platform::OsHandle w = writeEnd_.load();
            // One PipeWrite may accept less than it was offered, so done advances by the count
            // reported. A failed write, such as after the read end was closed, ends the loop.
            while (done < toWrite.size()) {
                std::uint32_t n = 0;
                if (!platform::PipeWrite(w, toWrite.data() + done, static_cast<std::uint32_t>(toWrite.size()) - done,
                                         &n))
                    break;
                done += n;
            }
            // Taking the handle out with exchange leaves 0 behind, so the destructor does not
            // close it a second time. Without closeEarly the write end stays open until
            // destruction, and the reader sees no end of pipe after the last byte.
            if (closeEarly) platform::HandleClose(writeEnd_.exchange(0));
        });
    }
    ~MessageSource() {
        // Closing the read end first lets a writer blocked on a full pipe fail.
        if (channel_->ReadHandle) platform::HandleClose(channel_->ReadHandle);
        // The join has to come before the write end is taken below, because the thread may still
        // be writing through that handle.
        if (writer_.joinable()) writer_.join();
        if (platform::OsHandle w = writeEnd_.exchange(0)) platform::HandleClose(w);
    }
    PipeChannel* channel() { return channel_.get(); }

private:
    std::unique_ptr<PipeChannel> channel_;
    // Shared by the constructor, the writer thread and the destructor; 0 means there is no write
    // end left to close.
    std::atomic<platform::OsHandle> writeEnd_{0};
    std::thread writer_;
};

// Streams message through QueueTwainPacket: up to 3000 bytes from the ring,
// the rest from the pipe.
QueueResult Stream(const Bytes& message) {
    // The message must hold at least its 20-byte head, otherwise this unsigned subtraction wraps.
    // A 2018-byte message leaves 1998 bytes, which fit in the ring without a pipe; a 10000-byte
    // one leaves 9980, split into 3000 from the ring and 6980 from the pipe.
    const auto rest = static_cast<std::uint32_t>(message.size() - 20);
    const std::uint32_t ring = std::min<std::uint32_t>(rest, 3000);
    MessageSource source(message, ring, rest - ring);
    // source outlives this call, so channel and writer are there while the message is read. If the
    // call gives up early, the destructor unblocks and joins the writer.
    return QueueTwainPacket(source.channel(), message.data());
}

// Checks that packets carry message cut in pieces of perPacket.
void ExpectCut(const std::vector<Bytes>& packets, const Bytes& message, std::uint16_t command,
               std::uint32_t perPacket) {
    // The total includes the 20-byte head, since the head travels as payload too. For 4037 bytes
    // at 2018 per packet the expected pieces are 2018, 2018 and 1.
    const auto total = static_cast<std::uint32_t>(message.size());
    const std::uint32_t count = PacketCountFor(total, perPacket);
    // Stops before the loop indexes packets that do not exist. A fatal failure here leaves just
    // this helper; the calling test carries on.
    ASSERT_EQ(packets.size(), count);
    Bytes joined;
    for (std::uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(testing::Message() << "packet " << i + 1);
        const ParsedPacket p = ParseTwainPacket(packets[i]);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.header.WoxCommand, command);
        EXPECT_EQ(p.header.Subchannel, PayloadSubchannel(message.data()));
        EXPECT_EQ(p.header.SeqNum, PayloadSeqNum(message.data()));
        EXPECT_EQ(p.header.PacketCount, count);
        EXPECT_EQ(p.header.PacketIndex, i + 1);
        EXPECT_EQ(p.header.TotalPayloadSize, total);
        // Every piece but the last is full. The last takes the remainder: with 4037 bytes and i at
        // 2 that is 4037 - 2 * 2018 = 1.
        EXPECT_EQ(p.header.PacketPayloadSize, i + 1 < count ? perPacket : total - i * perPacket);
        // 26 is the size of the packet header that precedes each piece, so a full piece of 2018
        // makes a packet of 2044.
        EXPECT_LE(packets[i].size(), perPacket + 26);
        joined.insert(joined.end(), p.payload.begin(), p.payload.end());
    }
    EXPECT_EQ(joined, message);
}

using QueueTest = ChannelTest;

// ---------------------------------------------------------------- SendQueueToServer

TEST_F(QueueTest, EmptyQueueSendsNothing) {
    EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_NOTHING_QUEUED);
    EXPECT_TRUE(FakeHostWrite::Take().empty());
}

// A finished 8-byte packet whose first byte is its own size, the length SendQueueToServer reports
// in its text. Byte 4 carries n, so a test can tell which packet came out and in what order.
Bytes Numbered(std::uint8_t n) { return Bytes{8, 0, 0x77, 0, n, 0, 0, 0}; }

// Twenty packets need two calls, 15 and then 5, and a third finds nothing.
TEST_F(QueueTest, AtMostFifteenPerCallWithTheMoreFlag) {
    for (std::uint8_t i = 0; i < 20; ++i) ASSERT_EQ(QueueWoxPacket(HeapPacket(Numbered(i))), QueueResult::Queued);
    texts.Clear();

    EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_OK);
    std::vector<WrittenPacket> first = FakeHostWrite::Take();
    ASSERT_EQ(first.size(), 15u);
    for (std::size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(first[i].bytes, Numbered(static_cast<std::uint8_t>(i)));
        // The flag describes the batch and not the queue: the 15th packet goes out with 0 although
        // five more are still waiting.
        EXPECT_EQ(first[i].more, i < 14 ? 1u : 0u) << i;
        EXPECT_EQ(first[i].channel, 3u);
    }
    EXPECT_EQ(texts.Count("SendQueueToServer: In Loop, Length is 8\n"), 15u);
    EXPECT_TRUE(texts.Has("SendQueueToServer: Success Exit\n"));

    EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_OK);
    std::vector<WrittenPacket> second = FakeHostWrite::Take();
    ASSERT_EQ(second.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(second[i].bytes, Numbered(static_cast<std::uint8_t>(15 + i)));
        EXPECT_EQ(second[i].more, i < 4 ? 1u : 0u) << i;
    }
    EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_NOTHING_QUEUED);
}

// A packet leaves the queue once the host has accepted it. Any other result ends the batch at once
// and keeps that packet first in line, so order survives a retry.
TEST_F(QueueTest, RefusedPacketStaysAtTheHead) {
    for (std::uint8_t i = 0; i < 20; ++i) QueueWoxPacket(HeapPacket(Numbered(i)));
    // The first two writes succeed and the third is refused, so packets 0 and 1 are gone and
    // packet 2 is now at the head.
    FakeHostWrite::Script({0, 0, HOST_STATUS_WRITE_REFUSED});
    texts.Clear();
    EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_WRITE_REFUSED);
    EXPECT_EQ(FakeHostWrite::Take().size(), 2u);
    EXPECT_TRUE(texts.Has("SendQueueToServer: Fail Exit 1\n"));

    // The very first write of this call fails, so nothing leaves the queue and the next batch
    // still begins with packet 2.
    FakeHostWrite::Script({5});
    EXPECT_EQ(SendStatus(SendQueueToServer()), 5) << "any other result is passed up unchanged";

    EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_OK);
    std::vector<WrittenPacket> next = FakeHostWrite::Take();
    // Of the 18 packets left, 2 to 16 go out in this batch, and 17, 18 and 19 remain for Drain.
    ASSERT_EQ(next.size(), 15u);
    EXPECT_EQ(next[0].bytes, Numbered(2));
    EXPECT_EQ(next[14].bytes, Numbered(16));
    EXPECT_EQ(Drain().size(), 3u);
}

// Queued hands the packet over to the queue; with any failing result checked here it still belongs
// to the caller, who must free it.
TEST_F(QueueTest, QueueWoxPacketTakesNothingOrAFinishedPacket) {
    EXPECT_EQ(QueueWoxPacket(nullptr), QueueResult::NothingGiven);
    EXPECT_EQ(texts.Texts(),
              (std::vector<std::string>{"QueueWoxPacket: Entry\n", "QueueWoxPacket: Null Packet Exit\n"}));

    std::uint8_t* packet = HeapPacket(Numbered(1));
    // Armed after HeapPacket has made the packet, so the allocation that fails is the queue's node
    // and not the packet itself.
    platform::FaultFailNth(Fault::Heap, 1);
    EXPECT_EQ(QueueWoxPacket(packet), QueueResult::NoNode);
    EXPECT_TRUE(texts.Has("QueueWoxPacket: Failed\n"));
    platform::HeapFree(packet);  // still the caller's
    EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_NOTHING_QUEUED);

    texts.Clear();
    EXPECT_EQ(QueueWoxPacket(HeapPacket(Numbered(2))), QueueResult::Queued);
    EXPECT_EQ(texts.Texts(),
              (std::vector<std::string>{"QueueWoxPacket: Entry\n", "QueueWoxPacket: Successful Exit\n"}));
}

// Stopping empties the queue, and starting again does not bring old packets back.
TEST_F(QueueTest, StopReleasesWhatIsQueuedAndStartBeginsEmpty) {
    for (std::uint8_t i = 0; i < 4; ++i) QueueWoxPacket(HeapPacket(Numbered(i)));
    VdVcStop();  // the leak checker sees whether they were released
    EXPECT_EQ(texts.Texts().back(), "VdVcStop:  Entry\n");
    EXPECT_EQ(CurrentRecvState(), RECV_STOPPED);
    // A stopped queue answers the sender just as an empty one does, so a poll after the stop needs
    // no special case.
    EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_NOTHING_QUEUED);
    // The null check comes before the check for a stopped queue, which is why this is not
    // QueueStopped.
    EXPECT_EQ(QueueWoxPacket(nullptr), QueueResult::NothingGiven);
    std::uint8_t* late = HeapPacket(Numbered(9));
    EXPECT_EQ(QueueWoxPacket(late), QueueResult::QueueStopped) << "no queue after the stop";
    platform::HeapFree(late);

    VdVcStart();
    EXPECT_EQ(texts.Texts().back(), "VdVcStart:  Entry\n");
    EXPECT_EQ(CurrentRecvState(), RECV_IDLE);
    EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_NOTHING_QUEUED);
}

// If VdVcStart cannot set up its lock, the queue behaves as if it were still stopped: producers
// are turned away and the sender finds nothing.
TEST_F(QueueTest, WithoutALockNothingIsQueued) {
    // The running queue already has its lock, so it is stopped first to make the next start set
    // one up and meet the armed failure.
    VdVcStop();
    platform::FaultFailNth(Fault::Lock, 1);
    VdVcStart();
    std::uint8_t* packet = HeapPacket(Numbered(1));
    EXPECT_EQ(QueueWoxPacket(packet), QueueResult::QueueStopped);
    platform::HeapFree(packet);
    const Bytes message = Payload(30, 1, 1, PA_RESPONSE);
    // The 10 bytes after the head all lie in the ring, so a short read cannot be the reason for
    // the failure expected below.
    MessageSource source(message, 10, 0);
    texts.Clear();
    EXPECT_EQ(QueueTwainPacket(source.channel(), message.data()), QueueResult::QueueStopped);
    EXPECT_TRUE(texts.Has("QueueTwainPacket: Fail Exit 6\n"));
    EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_NOTHING_QUEUED);
}

// ---------------------------------------------------------------- QueueTwainPacket

TEST_F(QueueTest, StreamedMessagesAreCutIntoPiecesOfPayloadPerPacket) {
    struct Case {
        std::uint32_t size;
        std::uint32_t type;
    };
    // Sizes sit on both sides of each cut: 2018 is one packet and 2019 two, 4036 is two and 4037
    // three. 21 is one byte more than the head, and 70001 does not fit in 16 bits and takes 35
    // packets.
    const Case cases[] = {{21, PA_RESPONSE}, {100, 4},  {2018, PA_RESPONSE},  {2019, PA_RESPONSE},
                          {4036, 7},         {4037, 1}, {10000, PA_RESPONSE}, {70001, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        const Bytes message = Payload(c.size, 0x01020304, 77, c.type);
        texts.Clear();
        EXPECT_EQ(Stream(message), QueueResult::Queued);
        EXPECT_TRUE(texts.Has("QueueTwainPacket: Success Exit\n"));
        // A PA_RESPONSE message travels as TWAIN_RESPONSE; the other types used here travel as
        // TWAIN_NOTIFY.
        ExpectCut(Drain(), message, c.type == PA_RESPONSE ? TWAIN_RESPONSE : TWAIN_NOTIFY, 2018);
    }
}

// The limit of 2044 covers header and payload together: 26 + 2018 fills it exactly, and one more
// byte goes into a second packet of 26 + 1 = 27.
TEST_F(QueueTest, BoundaryPacketsAreExactlyMaxWriteSize) {
    const Bytes exact = Payload(2018, 1, 2, PA_RESPONSE);
    EXPECT_EQ(Stream(exact), QueueResult::Queued);
    std::vector<Bytes> packets = Drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), 2044u);

    const Bytes over = Payload(2019, 1, 2, PA_RESPONSE);
    EXPECT_EQ(Stream(over), QueueResult::Queued);
    packets = Drain();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size(), 2044u);
    EXPECT_EQ(packets[1].size(), 27u);
    EXPECT_EQ(ParseTwainPacket(packets[1]).header.PacketCount, 2u);
}

TEST_F(QueueTest, TwentyByteMessageIsOnePacketAndReadsNothing) {
    const Bytes message = Payload(20, 5, 6, PA_RESPONSE);
    // Bytes of some later unit lie in the ring: none may be taken.
    auto channel = std::make_unique<PipeChannel>();
    // The channel is filled by hand because the message has nothing after its head. Count and read
    // position must be unchanged afterwards, or the start of the next unit would be lost.
    channel->RingCount = 7;
    channel->RingWrite = 7;
    EXPECT_EQ(QueueTwainPacket(channel.get(), message.data()), QueueResult::Queued);
    EXPECT_EQ(channel->RingCount, 7u);
    EXPECT_EQ(channel->RingRead, 0u);
    const std::vector<Bytes> packets = Drain();
    ASSERT_EQ(packets.size(), 1u);
    // The 26-byte header plus the 20-byte head, with no body.
    EXPECT_EQ(packets[0].size(), 46u);
    ExpectCut(packets, message, TWAIN_RESPONSE, 2018);
}

// The texts and their order are checked exactly. 2100 bytes make a full piece of 2018 and a rest
// of 82, hence the lengths 2044 and 82 + 26 = 108. The size lines appear once per call, the other
// four once per packet.
TEST_F(QueueTest, StreamTextsTellEachPacket) {
    const Bytes message = Payload(2100, 1, 42, PA_RESPONSE);
    EXPECT_EQ(Stream(message), QueueResult::Queued);
    EXPECT_EQ(texts.Texts(), (std::vector<std::string>{
                                 "QueueTwainPacket: Entry\n",
                                 "QueueTwainPacket: MaxWriteSize 2044\n",
                                 "QueueTwainPacket: sizeof(TWAIN_REQUEST_PACKET) 26\n",
                                 "QueueTwainPacket: PayloadPerPacket 2018\n",
                                 "QueueTwainPacket: PacketPayloadSize 2018\n",
                                 "QueueTwainPacket: Length 2044\n",
                                 "QueueTwainPacket: SeqNum 42\n",
                                 "QueueTwainPacket: WoxCommand 5\n",
                                 "QueueTwainPacket: PacketPayloadSize 82\n",
                                 "QueueTwainPacket: Length 108\n",
                                 "QueueTwainPacket: SeqNum 42\n",
                                 "QueueTwainPacket: WoxCommand 5\n",
                                 "QueueTwainPacket: Success Exit\n",
                             }));
    Drain();
}

TEST_F(QueueTest, NoHeadOrAnEmptyMessageQueuesNothing) {
    QueueWoxPacket(HeapPacket(Numbered(1)));
    EXPECT_EQ(QueueTwainPacket(nullptr, nullptr), QueueResult::NothingGiven);
    EXPECT_TRUE(texts.Has("QueueTwainPacket: Null Payload Exit\n"));
    const Bytes empty = Payload(20, 1, 1, PA_RESPONSE);
    Bytes head = empty;
    // A head that gives its length as 0 counts as handled: the result is Queued although no packet
    // is made. Drain below finds just the packet that was there before, so Queued does not promise
    // that something was added.
    Put32(head, 0, 0);
    auto channel = std::make_unique<PipeChannel>();
    EXPECT_EQ(QueueTwainPacket(channel.get(), head.data()), QueueResult::Queued);
    EXPECT_EQ(Drain(), (std::vector<Bytes>{Numbered(1)}));
}

// What cannot be streamed is dropped whole: no packet of it is queued, the
// queue keeps what it held.
TEST_F(QueueTest, MessagesThatCannotBeStreamedAreDroppedWhole) {
    struct Case {
        const char* name;
        std::uint32_t headLength;  // what the head says
        std::uint32_t sent;        // message bytes the proxy really sends
        std::uint32_t ringBytes;
        bool pipe;
        const char* text;
        std::size_t announced;  // packets begun: the last is the one that failed
    };
    const Case cases[] = {
        {"head says 1", 1, 20, 0, false, "QueueTwainPacket: Fail Exit 3\n", 0},
        {"head says 19", 19, 20, 0, false, "QueueTwainPacket: Fail Exit 3\n", 0},
        {"frame shorter than its head says", 100, 60, 40, false, "QueueTwainPacket: Fail Exit 4\n", 1},
        {"one packet, pipe ends early", 1500, 1000, 300, true, "QueueTwainPacket: Fail Exit 4\n", 1},
        {"third of five, pipe ends early", 9000, 5000, 3000, true, "QueueTwainPacket: Fail Exit 4\n", 3},
        {"third of five, frame ends early", 9000, 5000, 4980, false, "QueueTwainPacket: Fail Exit 4\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueWoxPacket(HeapPacket(Numbered(1)));
        QueueWoxPacket(HeapPacket(Numbered(2)));
        Bytes message = Payload(std::max<std::uint32_t>(c.headLength, 20), 9, 9, PA_RESPONSE);
        Put32(message, 0, c.headLength);
        QueueResult result;
        {
            // The frame holds only what was sent; the pipe, when there is
            // one, closes after it.
            const std::uint32_t rest = c.sent - 20;
            MessageSource source(message, c.ringBytes, c.pipe ? rest - c.ringBytes : 0, c.pipe,
                                 c.pipe ? 0xFFFFFFFF : rest);
            texts.Clear();
            result = QueueTwainPacket(source.channel(), message.data());
        }
        EXPECT_FALSE(Done(result));
        EXPECT_TRUE(texts.Has(c.text));
        EXPECT_FALSE(texts.Has("QueueTwainPacket: Success Exit\n"));
        std::size_t announced = 0;
        for (const std::string& t : texts.Texts()) announced += t.rfind("QueueTwainPacket: PacketPayloadSize", 0) == 0;
        EXPECT_EQ(announced, c.announced);
        EXPECT_EQ(Drain(), (std::vector<Bytes>{Numbered(1), Numbered(2)}));
    }
    const Bytes message = Payload(40, 9, 9, PA_RESPONSE);
    EXPECT_EQ(QueueTwainPacket(nullptr, message.data()), QueueResult::ShortRead) << "no channel to read the rest from";
    EXPECT_TRUE(texts.Has("QueueTwainPacket: Fail Exit 4\n"));
}

// A message larger than the stage, in a frame that goes on past it: the
// message is cut whole and the frame's bytes behind it are left unread.
TEST_F(QueueTest, StagedReadsStopAtTheMessagesEnd) {
    const Bytes message = Payload(150001, 3, 4, PA_RESPONSE);
    Bytes frame = message;
    Bytes after(500);
    for (std::size_t i = 0; i < after.size(); ++i) after[i] = static_cast<std::uint8_t>(i * 7 + 1);
    frame.insert(frame.end(), after.begin(), after.end());
    const std::uint32_t rest = static_cast<std::uint32_t>(frame.size()) - 20;
    MessageSource source(frame, 3000, rest - 3000);
    EXPECT_EQ(QueueTwainPacket(source.channel(), message.data()), QueueResult::Queued);
    ExpectCut(Drain(), message, TWAIN_RESPONSE, 2018);
    PipeChannel* channel = source.channel();
    EXPECT_EQ(channel->BodyLeft, 500u);
    Bytes left(500);
    std::uint32_t got = 0;
    EXPECT_EQ(PipeChannelRead(channel, left.data(), 500, &got), 1);
    EXPECT_EQ(left, after);
}

// The host's largest packet is set at open; a call that is already cutting
// a message keeps the size it started with.
TEST_F(QueueTest, OneCallCutsWithOneMaxWriteSize) {
    const Bytes message = Payload(5000, 3, 4, PA_RESPONSE);
    bool changed = false;
    // The hook runs in the middle of QueueTwainPacket, when it reports its first piece, so the new
    // size arrives while two more pieces are still to be cut. changed limits it to one store, as
    // the second piece produces the same text.
    texts.onText = [&](const std::string& t) {
        if (!changed && t == "QueueTwainPacket: PacketPayloadSize 2018\n") {
            changed = true;
            DriverQueue().MaxWriteSize.store(100);
        }
    };
    EXPECT_EQ(Stream(message), QueueResult::Queued);
    EXPECT_TRUE(changed);
    ExpectCut(Drain(), message, TWAIN_RESPONSE, 2018);

    // The next call takes the new size.
    texts.onText = nullptr;
    EXPECT_EQ(Stream(message), QueueResult::Queued);
    // 100 - 26 leaves 74 bytes per packet, so the same 5000 bytes now take 68 packets.
    ExpectCut(Drain(), message, TWAIN_RESPONSE, 74);
}

TEST_F(QueueTest, TinyPacketsSpreadTheHeadOverSeveralPackets) {
    // These leave 1, 4, 19 and 20 payload bytes. At 45 the 20-byte head is split 19 + 1 over two
    // packets, and at 46 it fills the first one exactly; the 61 bytes take 61, 16, 4 and 4
    // packets.
    for (std::uint16_t maxWrite : {27, 30, 45, 46}) {
        SCOPED_TRACE(maxWrite);
        DriverQueue().MaxWriteSize.store(maxWrite);
        const Bytes message = Payload(61, 3, 4, 9);
        EXPECT_EQ(Stream(message), QueueResult::Queued);
        ExpectCut(Drain(), message, TWAIN_NOTIFY, maxWrite - 26u);
    }
    // A limit of 26 or less has no room for payload after the header. Such a call must be refused,
    // since cutting into pieces of 0 bytes would make no progress.
    for (std::uint16_t maxWrite : {0, 10, 26}) {
        SCOPED_TRACE(maxWrite);
        DriverQueue().MaxWriteSize.store(maxWrite);
        texts.Clear();
        EXPECT_EQ(Stream(Payload(61, 3, 4, 9)), QueueResult::PacketTooSmall);
        EXPECT_TRUE(texts.Has("QueueTwainPacket: Fail Exit 5\n"));
        EXPECT_EQ(SendStatus(SendQueueToServer()), HOST_STATUS_NOTHING_QUEUED);
    }
}

// The packets of one message must leave the queue side by side even while another thread queues
// and a third sends.
TEST_F(QueueTest, TwoProxiesStreamingAtOnceKeepEachMessageTogether) {
    constexpr int kMessages = 12;
    auto proxy = [](std::uint32_t subchannel) {
        for (int i = 0; i < kMessages; ++i) {
            const Bytes message = Payload(9000 + i * 7, subchannel, static_cast<std::uint32_t>(i), PA_RESPONSE);
            // 2020 is the 20-byte head plus the 2000 bytes in the ring; the rest comes through the
            // pipe, so both producers are still reading while they compete.
            MessageSource source(message, 2000, static_cast<std::uint32_t>(message.size()) - 2020);
            EXPECT_EQ(QueueTwainPacket(source.channel(), message.data()), QueueResult::Queued);
        }
    };
    std::thread a(proxy, 1u);
    std::thread b(proxy, 2u);
    std::vector<Bytes> sent;
    std::atomic<bool> done{false};
    // Sending runs alongside the producers, so a message joined to the queue piece by piece could
    // be caught half finished. An empty queue is normal here and its status is ignored.
    std::thread poller([&] {
        while (!done.load()) {
            SendStatus(SendQueueToServer());
            for (auto& w : FakeHostWrite::Take()) sent.push_back(std::move(w.bytes));
        }
    });
    a.join();
    b.join();
    done.store(true);
    poller.join();
    // The poller may stop with packets still queued. It has been joined, so sent can be extended
    // from this thread without a lock.
    for (auto& p : Drain()) sent.push_back(std::move(p));

    // Each round starts at the first packet of a message, checks that the following PacketCount -
    // 1 packets continue it, and jumps past them. A foreign packet in between breaks the
    // subchannel, sequence number or index check.
    std::size_t i = 0;
    int messages = 0;
    while (i < sent.size()) {
        const ParsedPacket first = ParseTwainPacket(sent[i]);
        ASSERT_TRUE(first.ok);
        ASSERT_EQ(first.header.PacketIndex, 1u);
        for (std::uint32_t k = 1; k < first.header.PacketCount; ++k) {
            ASSERT_LT(i + k, sent.size());
            const ParsedPacket p = ParseTwainPacket(sent[i + k]);
            ASSERT_EQ(p.header.Subchannel, first.header.Subchannel);
            ASSERT_EQ(p.header.SeqNum, first.header.SeqNum);
            ASSERT_EQ(p.header.PacketIndex, k + 1);
        }
        i += first.header.PacketCount;
        ++messages;
    }
    EXPECT_EQ(messages, 2 * kMessages);
}

// ---------------------------------------------------------------- answers from memory

TEST_F(QueueTest, ExitAnswerIsTheRequestAsAFailedResponse) {
    Bytes request = Payload(54, 12, 34, PA_REQUEST, DG_CONTROL, DAT_PARENT, MSG_OPENDSM);
    auto* payload = HeapPacket(request);
    EXPECT_EQ(QueueTwainPayloadforExit(payload), QueueResult::Queued);
    EXPECT_EQ(texts.Texts(), (std::vector<std::string>{
                                 "QueueTwainPayloadforExit: Entry\n",
                                 "QueueTwainPayloadforExit: MaxWriteSize 2044\n",
                                 "QueueTwainPayloadforExit: sizeof(TWAIN_REQUEST_PACKET) 26\n",
                                 "QueueTwainPayloadforExit: PayloadPerPacket 2018\n",
                                 "QueueTwainPayloadforExit: PacketPayloadSize 54\n",
                                 "QueueTwainPayloadforExit: Length 80\n",
                                 "QueueTwainPayloadforExit: Success Exit\n",
                             }));
    Bytes answer = request;
    TurnRequestIntoAnswer(answer.data(), TWRC_FAILURE);
    EXPECT_EQ(Bytes(payload, payload + 54), answer) << "turned into its answer in place";
    // Freed before Drain on purpose: the queued packet must not depend on the caller's memory.
    platform::HeapFree(payload);
    const std::vector<Bytes> packets = Drain();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), 80u);
    ExpectCut(packets, answer, TWAIN_RESPONSE, 2018);

    Bytes close = Payload(54, 12, 35, PA_REQUEST, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM);
    // A code other than TWRC_FAILURE, so that an overwritten value would show.
    Put16(close, OFF_RETURN_CODE, 7);
    EXPECT_EQ(QueueTwainPayloadforExit(close.data()), QueueResult::Queued);
    const ParsedPacket p = ParseTwainPacket(Drain().at(0));
    EXPECT_EQ(PayloadMessageType(p.payload.data()), PA_RESPONSE);
    EXPECT_EQ(PayloadReturnCode(p.payload.data()), 7) << "a MSG_CLOSEDSM keeps its code";

    texts.Clear();
    EXPECT_EQ(QueueTwainPayloadforExit(nullptr), QueueResult::NothingGiven);
    EXPECT_TRUE(texts.Has("QueueTwainPayloadforExit: Null Payload Exit\n"));
}

TEST_F(QueueTest, SentBackPayloadTravelsUnchanged) {
    // PA_RESPONSE is converted explicitly because both elements of the list must have the same
    // type for it to be deduced.
    for (std::uint32_t type : {std::uint32_t{PA_RESPONSE}, 7u}) {
        const Bytes payload = Payload(60, 8, 9, type);
        texts.Clear();
        EXPECT_EQ(QueueTwainPayloadBackToOutgoingQueue(payload.data()), QueueResult::Queued);
        // A payload that fits in one packet is passed on through QueueWoxPacket, whose texts
        // therefore appear inside this call's own.
        EXPECT_EQ(texts.Texts(), (std::vector<std::string>{
                                     "QueueTwainPayloadBackToOutgoingQueue: Entry\n",
                                     "QueueTwainPayloadBackToOutgoingQueue: sizeof(TWAIN_REQUEST_PACKET) 26\n",
                                     "QueueTwainPayloadBackToOutgoingQueue: PacketPayloadSize 60\n",
                                     "QueueTwainPayloadBackToOutgoingQueue: Length 86\n",
                                     "QueueWoxPacket: Entry\n",
                                     "QueueWoxPacket: Successful Exit\n",
                                     "QueueTwainPayloadBackToOutgoingQueue: Success Exit\n",
                                 }));
        ExpectCut(Drain(), payload, type == PA_RESPONSE ? TWAIN_RESPONSE : TWAIN_NOTIFY, 2018);
    }
    EXPECT_EQ(QueueTwainPayloadBackToOutgoingQueue(nullptr), QueueResult::NothingGiven);
    EXPECT_TRUE(texts.Has("QueueTwainPayloadBackToOutgoingQueue: Null Payload Exit\n"));
}

TEST_F(QueueTest, LongPayloadsFromMemoryAreCutAsStreamsAre) {
    // 4037 bytes need three packets, so this covers the cutting path for payloads in memory, which
    // short payloads do not reach.
    Bytes request = Payload(4037, 8, 9, PA_REQUEST, DG_CONTROL, 0x55, 0x66);
    const Bytes original = request;
    EXPECT_EQ(QueueTwainPayloadforExit(request.data()), QueueResult::Queued);
    Bytes answer = original;
    TurnRequestIntoAnswer(answer.data(), TWRC_FAILURE);
    ExpectCut(Drain(), answer, TWAIN_RESPONSE, 2018);

    EXPECT_EQ(QueueTwainPayloadBackToOutgoingQueue(original.data()), QueueResult::Queued);
    // The payload is sent back as the request it was, and a request is not PA_RESPONSE, so it goes
    // out as TWAIN_NOTIFY.
    ExpectCut(Drain(), original, TWAIN_NOTIFY, 2018);

    // Each call keeps the size it started with.
    for (const char* text : {"QueueTwainPayloadforExit: PacketPayloadSize 2018\n",
                             "QueueTwainPayloadBackToOutgoingQueue: PacketPayloadSize 2018\n"}) {
        SCOPED_TRACE(text);
        // The previous round left the limit at 300, so it is put back before the next call reads
        // it.
        DriverQueue().MaxWriteSize.store(2044);
        texts.onText = [text](const std::string& t) {
            if (t == text) DriverQueue().MaxWriteSize.store(300);
        };
        // QueueTwainPayloadforExit changes its argument, so each round works on a copy and
        // original stays usable for comparison.
        Bytes copy = original;
        if (std::string(text).find("forExit") != std::string::npos) {
            EXPECT_EQ(QueueTwainPayloadforExit(copy.data()), QueueResult::Queued);
            ExpectCut(Drain(), answer, TWAIN_RESPONSE, 2018);
        } else {
            EXPECT_EQ(QueueTwainPayloadBackToOutgoingQueue(copy.data()), QueueResult::Queued);
            ExpectCut(Drain(), original, TWAIN_NOTIFY, 2018);
        }
        texts.onText = nullptr;
    }
}

// Out of memory anywhere while building: nothing of the message is queued,
// what was built is released, and the queue is exactly as it was.
TEST_F(QueueTest, AllocationFailureLeavesTheQueueAsItWas) {
    const Bytes five = Payload(5 * 2018 - 100, 4, 4, PA_RESPONSE);  // five packets
    const Bytes request = Payload(5 * 2018 - 100, 4, 4, PA_REQUEST, DG_CONTROL, DAT_PARENT, MSG_OPENDSM);
    const Bytes small = Payload(54, 4, 4, PA_REQUEST);
    Bytes copy;
    struct Case {
        const char* name;
        std::function<QueueResult()> run;
        std::uint32_t nth;  // one heap allocation a packet, its node inside; QueueWoxPacket's node apart
        const char* text;
        const Bytes* payloadAfter;  // what the caller's payload must be, if any
    };
    const Case cases[] = {
        {"stream: third packet", [&] { return Stream(five); }, 3, "QueueTwainPacket: Fail Exit 1\n", nullptr},
        {"stream: first packet", [&] { return Stream(five); }, 1, "QueueTwainPacket: Fail Exit 1\n", nullptr},
        {"stream: last packet", [&] { return Stream(five); }, 5, "QueueTwainPacket: Fail Exit 1\n", nullptr},
        {"exit: only packet", [&] { return QueueTwainPayloadforExit(copy.data()); }, 1,
         "QueueTwainPayloadforExit: Fail Exit 1\n", &small},
        {"exit: third packet", [&] { return QueueTwainPayloadforExit(copy.data()); }, 3,
         "QueueTwainPayloadforExit: Fail Exit 1\n", &request},
        {"exit: last packet", [&] { return QueueTwainPayloadforExit(copy.data()); }, 5,
         "QueueTwainPayloadforExit: Fail Exit 1\n", &request},
        {"back: only node", [&] { return QueueTwainPayloadBackToOutgoingQueue(copy.data()); }, 2,
         "QueueWoxPacket: Failed\n", &small},
        {"back: third packet", [&] { return QueueTwainPayloadBackToOutgoingQueue(copy.data()); }, 3,
         "QueueTwainPayloadBackToOutgoingQueue: Fail Exit 1\n", &request},
        {"back: last packet", [&] { return QueueTwainPayloadBackToOutgoingQueue(copy.data()); }, 5,
         "QueueTwainPayloadBackToOutgoingQueue: Fail Exit 1\n", &request},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueWoxPacket(HeapPacket(Numbered(1)));
        QueueWoxPacket(HeapPacket(Numbered(2)));
        copy = c.payloadAfter == &small ? small : request;
        texts.Clear();
        platform::FaultFailNth(Fault::Heap, c.nth);
        EXPECT_FALSE(Done(c.run()));
        platform::FaultReset();
        EXPECT_TRUE(texts.Has(c.text));
        if (c.payloadAfter) {
            EXPECT_EQ(copy, *c.payloadAfter);
        }
        EXPECT_EQ(Drain(), (std::vector<Bytes>{Numbered(1), Numbered(2)}));
    }
}

// A message of many packets is carved from pieces of up to 2 MiB: each
// packet still fails as an allocation of its own, a failure in a later piece
// leaves nothing queued and no piece held, and once every packet has been
// sent no piece holds memory.
TEST_F(QueueTest, PacketsCarvedFromPiecesFailAloneAndGiveEveryPieceBack) {
    const Bytes message = Payload(6 << 20, 4, 4, PA_RESPONSE);  // 3118 packets, four pieces
    const std::uint32_t packets = PacketCountFor(static_cast<std::uint32_t>(message.size()), 2018);
    ASSERT_EQ(PiecesInUse(), 0u);
    for (std::uint32_t nth : {1u, 1500u, packets}) {
        SCOPED_TRACE(nth);
        texts.Clear();
        platform::FaultFailNth(Fault::Heap, nth);
        EXPECT_EQ(Stream(message), QueueResult::NoPacket);
        EXPECT_EQ(platform::FaultSeen(Fault::Heap), nth);
        platform::FaultReset();
        EXPECT_TRUE(texts.Has("QueueTwainPacket: Fail Exit 1\n"));
        EXPECT_EQ(PiecesInUse(), 0u);
        EXPECT_TRUE(Drain().empty());
    }
    EXPECT_EQ(Stream(message), QueueResult::Queued);
    EXPECT_GE(PiecesInUse(), 3u);
    EXPECT_LE(PiecesInUse(), 4u);
    ExpectCut(Drain(), message, TWAIN_RESPONSE, 2018);
    EXPECT_EQ(PiecesInUse(), 0u);
    FreeKeptPieces();
}

// The pieces of a page's messages (about 1 MiB each, less than a whole
// piece) are kept once sent and carved again for the next message of about
// their size; a much smaller message has one of its own, and a message of
// a few packets none.
TEST_F(QueueTest, PiecesOfSentMessagesServeTheNextMessagesOfTheirSize) {
    FreeKeptPieces();
    const Bytes page = Payload(1 << 20, 4, 4, PA_RESPONSE);
    ASSERT_EQ(Stream(page), QueueResult::Queued);
    EXPECT_EQ(PiecesInUse(), 1u);
    ExpectCut(Drain(), page, TWAIN_RESPONSE, 2018);
    EXPECT_EQ(PiecesKept(), 1u);
    ASSERT_EQ(Stream(page), QueueResult::Queued);
    EXPECT_EQ(PiecesKept(), 0u);  // carved from the kept one
    const Bytes smaller = Payload(600 << 10, 4, 5, PA_RESPONSE), few = Payload(20000, 4, 6, PA_RESPONSE);
    ASSERT_EQ(Stream(smaller), QueueResult::Queued);
    ASSERT_EQ(Stream(few), QueueResult::Queued);
    const std::vector<Bytes> sent = Drain();
    EXPECT_EQ(sent.size(), PacketCountFor(static_cast<std::uint32_t>(page.size()), 2018) +
                               PacketCountFor(static_cast<std::uint32_t>(smaller.size()), 2018) +
                               PacketCountFor(static_cast<std::uint32_t>(few.size()), 2018));
    EXPECT_EQ(PiecesInUse(), 0u);
    EXPECT_EQ(PiecesKept(), 2u);  // the page's and the smaller message's; the few packets' piece is freed
    // The smaller message takes its own size, not the page's piece.
    ASSERT_EQ(Stream(smaller), QueueResult::Queued);
    EXPECT_EQ(PiecesKept(), 1u);
    ExpectCut(Drain(), smaller, TWAIN_RESPONSE, 2018);
    EXPECT_EQ(PiecesKept(), 2u);
    FreeKeptPieces();
    EXPECT_EQ(PiecesKept(), 0u);
}

}  // namespace
}  // namespace orvan::test
