// The receive side: ring, parser and PipeChannelRead, one pass of the read
// loop at a time on the test's thread, over raw pipes.
#include "unit/support/pipe_support.h"

namespace orvan::test {
namespace {

// Runs the receive side on the test's own thread: raw bytes go into one pipe, ReaderStep reads and
// parses them, and whatever the channel answers is collected from a second pipe. The fixture
// builds the channel by hand with just its handles, callback and write lock, so a test decides
// when each read happens and can look at ring and parser state between reads. The usual order is
// Feed, EndFeed, ReaderStep, checks on state and recorded events, and last Answers, which closes
// the channel's write handle. The two PipeRing tests at the end need no pipes and set the ring
// indices directly.
class ParserTest : public PipeTest {
protected:
    void SetUp() override {
        PipeTest::SetUp();
        // Large pipes, so that a test can write all its input before the
        // channel reads any of it.
        ASSERT_TRUE(platform::PipeCreate(&feedRead_, &feedWrite_, 1u << 20));
        ASSERT_TRUE(platform::PipeCreate(&answerRead_, &answerWrite_, 1u << 20));
        ch_ = new PipeChannel();
        ASSERT_TRUE(platform::LockInit(&ch_->WriteLock));
        // An ASSERT that fails above leaves SetUp early, so TearDown needs this flag to know
        // whether there is a lock to delete.
        lockMade_ = true;
        // From here on these two pipe ends are closed through the channel. TearDown closes just
        // the other two, feedWrite_ and answerRead_, by their own names.
        ch_->ReadHandle = feedRead_;
        ch_->WriteHandle = answerWrite_;
        ch_->Callback = &Recorder::Callback;
        ch_->Context = rec_.Context();
        answers_.Start(answerRead_);
    }
    void TearDown() override {
        if (ch_) {
            CloseRaw(&ch_->ReadHandle);
            // Must come before the Join below: the collector's pipe reaches its end only when its
            // write end is closed. answerRead_ in turn stays open until the collector has finished
            // with it.
            CloseRaw(&ch_->WriteHandle);
            if (lockMade_) platform::LockDelete(&ch_->WriteLock);
            delete ch_;
        }
        answers_.Join();
        CloseRaw(&feedWrite_);
        CloseRaw(&answerRead_);
        PipeTest::TearDown();
    }

    void Feed(const std::string& bytes) { WriteRaw(feedWrite_, bytes); }
    void EndFeed() { CloseRaw(&feedWrite_); }
    // What the channel wrote back; ends the channel's writing.
    std::string Answers() {
        // The collector can see the end of the answers only after this close, so no step that
        // might still answer may follow a call to Answers.
        CloseRaw(&ch_->WriteHandle);
        return answers_.Rest();
    }
    std::uint32_t State() const { return ch_->ParseState; }

    PipeChannel* ch_ = nullptr;
    Recorder rec_;

private:
    OsHandle feedRead_ = 0, feedWrite_ = 0, answerRead_ = 0, answerWrite_ = 0;
    bool lockMade_ = false;
    Collector answers_;  // the channel's flush may wait for its reader
};

// One input and all that a single ReaderStep should make of it. ringLeft counts the bytes still
// unparsed in the ring afterwards.
struct StreamCase {
    const char* name;
    std::string input;
    std::string answers;
    std::vector<std::string> bodies;
    std::uint32_t state;
    std::uint32_t stopReading;
    std::uint32_t ringLeft;
};

class StreamCases : public ParserTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamCases, OneRead) {
    const StreamCase& c = GetParam();
    Feed(c.input);
    EndFeed();  // a read the parser should not need fails instead of waiting
    // Every input is far shorter than the 5000-byte ring, so one read can take it whole and one
    // step must parse all its units.
    ASSERT_TRUE(ReaderStep(ch_));
    EXPECT_EQ(rec_.Bodies(), c.bodies);
    for (const auto& e : rec_.Events()) EXPECT_EQ(e.parseState, PARSE_IN_CALLBACK);
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(ch_->StopReading.load(), c.stopReading);
    // A stop and an error differ here. After "ph" + Frame("x"), 8 bytes, the 'p' is taken and the
    // other 7 stay in the ring; after an unknown byte the ring is emptied and StopReading stays 0.
    EXPECT_EQ(ch_->RingCount, c.ringLeft);
    EXPECT_EQ(ch_->BodyLeft, 0u);
    EXPECT_EQ(Answers(), c.answers);
}

// Built byte by byte so that a zero byte becomes part of the string; a string made from a plain
// literal would end there.
std::string Bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values) s.push_back(static_cast<char>(v));
    return s;
}

// A ping 'h' is answered with 'g', and a close request 'p' with 'i'; 'g' and 'i' themselves get no
// answer. The bytes 0x65 and 0x71 lie just outside 'f' (0x66) and 'p' (0x70), while 0x6A and 0x6F
// lie just inside the gap between 'i' (0x69) and 'p'.
INSTANTIATE_TEST_SUITE_P(
    Units, StreamCases,
    ::testing::Values(StreamCase{"PongTaken", "g", "", {}, PARSE_TYPE, 0, 0},
                      StreamCase{"PingAnswered", "h", "g", {}, PARSE_TYPE, 0, 0},
                      StreamCase{"PingsAroundAPongThenAFrame", "hgh" + Frame("abc"), "gg", {"abc"}, PARSE_TYPE, 0, 0},
                      StreamCase{"EmptyFrame", Frame(""), "", {""}, PARSE_TYPE, 0, 0},
                      StreamCase{"CloseRequestAnsweredRestUnparsed", "ph" + Frame("x"), "i", {}, PARSE_TYPE, 1, 7},
                      StreamCase{"CloseAckEndsRestUnparsed", "ih", "", {}, PARSE_TYPE, 1, 1},
                      StreamCase{"TwoFramesInOneRead", Frame("ab") + Frame("c"), "", {"ab", "c"}, PARSE_TYPE, 0, 0},
                      StreamCase{"PingBehindAFrame", Frame("x") + "h", "g", {"x"}, PARSE_TYPE, 0, 0},
                      StreamCase{"CloseRequestBehindAFrame", Frame("x") + "ph", "i", {"x"}, PARSE_TYPE, 1, 1},
                      StreamCase{"Byte6AThenCloseRequest", Bytes({0x6A}) + "p", "", {}, PARSE_ERROR, 0, 0},
                      StreamCase{"UnknownAfterAFrame", Frame("x") + Bytes({0x6F}) + "h", "", {"x"}, PARSE_ERROR, 0, 0},
                      StreamCase{"Byte65", Bytes({0x65}), "", {}, PARSE_ERROR, 0, 0},
                      StreamCase{"Byte71", Bytes({0x71}), "", {}, PARSE_ERROR, 0, 0},
                      StreamCase{"Byte00", Bytes({0x00, 'h'}), "", {}, PARSE_ERROR, 0, 0},
                      StreamCase{"ByteFF", Bytes({0xFF}), "", {}, PARSE_ERROR, 0, 0}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST_F(ParserTest, ErrorIsFinalForLaterReads) {
    Feed(Bytes({0x6A}));
    ASSERT_TRUE(ReaderStep(ch_));
    // In any other state these two bytes would bring an 'i' and set StopReading. Feeding them
    // after the first step puts them in a read of their own, so the error has to outlast the read
    // that caused it.
    Feed("ph");
    ASSERT_TRUE(ReaderStep(ch_));
    Feed(Frame("late"));
    EndFeed();
    ASSERT_TRUE(ReaderStep(ch_));
    EXPECT_EQ(State(), PARSE_ERROR);
    EXPECT_EQ(ch_->StopReading.load(), 0u);
    EXPECT_EQ(rec_.Count(PIPE_EVENT_MESSAGE), 0u);
    EXPECT_EQ(Answers(), "");
}

TEST_F(ParserTest, LengthAssembledAcrossTheEndOfTheRing) {
    // First frame 4998 bytes, then 'f' and the first length byte at the
    // ring's last two indices.
    const std::string first = Pattern(1, 4993);
    // Its frame is 6005 bytes, more than the ring holds, so the body has to come partly from the
    // ring and partly from the pipe.
    const std::string second = Pattern(2, 6000);
    std::string secondFrame = Frame(second);
    Feed(Frame(first) + secondFrame.substr(0, 2));
    ASSERT_TRUE(ReaderStep(ch_));
    ASSERT_EQ(rec_.Bodies(), std::vector<std::string>{first});
    // The 'f' at index 4998 has been taken, but one length byte out of four is not enough. It
    // stays in the ring at index 4999 until the next read brings the rest.
    EXPECT_EQ(State(), PARSE_LENGTH);
    EXPECT_EQ(ch_->RingRead, 4999u);
    EXPECT_EQ(ch_->RingWrite, 0u);
    EXPECT_EQ(ch_->RingCount, 1u);
    EXPECT_EQ(RingFreeSpan(ch_), 4999u);

    // The checks inside the callback would pass unnoticed if it were never called, so the flag
    // proves that it ran.
    bool checked = false;
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        // The next read filled the ring up to RingRead; the length came
        // from indices 4999, 0, 1 and 2.
        EXPECT_EQ(n, 6000u);
        EXPECT_EQ(ch->RingRead, 3u);
        // The ring held 5000 bytes: the old length byte and 4999 new ones. Less the 4 length bytes
        // that leaves 4996 of the body, and ReadBody gets the other 1004 from the pipe.
        EXPECT_EQ(ch->RingCount, 4996u);
        EXPECT_EQ(Recorder::ReadBody(ch, n), second);
        checked = true;
    };
    Feed(secondFrame.substr(2));
    EndFeed();
    ASSERT_TRUE(ReaderStep(ch_));
    EXPECT_TRUE(checked);
    EXPECT_EQ(State(), PARSE_TYPE);
    EXPECT_EQ(ch_->RingCount, 0u);
}

TEST_F(ParserTest, UnreadBodyIsSkippedAndTheNextUnitParsed) {
    std::vector<std::string> seen;
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        // The 10000-byte body is deliberately left unread, so the channel has to get rid of it
        // after the callback.
        if (n == 4) seen.push_back(Recorder::ReadBody(ch, n));
    };
    Feed(Frame(Pattern(3, 10000)) + Frame("next") + "h");
    EndFeed();
    // The 5000 bytes are 5 of header and 4995 of body, which leaves 5005 to skip from the pipe.
    // One byte more or less would make the next step begin at the wrong place.
    ASSERT_TRUE(ReaderStep(ch_));  // 5000 bytes; the rest of the body is skipped from the pipe
    EXPECT_EQ(ch_->BodyLeft, 0u);
    EXPECT_EQ(ch_->RingCount, 0u);
    ASSERT_TRUE(ReaderStep(ch_));  // the skip took exactly the body: the next frame is intact
    const auto events = rec_.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].value, 10000u);
    EXPECT_EQ(events[1].value, 4u);
    EXPECT_EQ(seen, std::vector<std::string>{"next"});
    EXPECT_EQ(Answers(), "g");
}

// The reads must add up to less than bodySize so that something is left to skip, and bodySize must
// not be 1, because the callback tells the closing "z" frame apart by its size.
struct PartialCase {
    const char* name;
    std::uint32_t bodySize;
    std::vector<std::uint32_t> reads;
};

class PartialReads : public ParserTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialReads, InOrderAndTheRestSkipped) {
    const PartialCase& c = GetParam();
    const std::string body = Pattern(4, c.bodySize);
    std::string got;
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        if (n != c.bodySize) {
            got += "|" + Recorder::ReadBody(ch, n);
            return;
        }
        std::uint32_t left = n;
        for (std::uint32_t want : c.reads) {
            std::string piece(want, '\0');
            std::uint32_t count = 0;
            EXPECT_EQ(PipeChannelRead(ch, piece.data(), want, &count), 1);
            EXPECT_EQ(count, want);
            left -= want;
            EXPECT_EQ(ch->BodyLeft, left);
            got += piece;
        }
    };
    Feed(Frame(body) + Frame("z"));
    EndFeed();
    // With 100 bytes both frames arrive in one read. With 8000 the ring holds 4995 body bytes, so
    // the read of 6000 takes the last 4945 of them and 1055 from the pipe; the remaining 1950 are
    // skipped, and "z" needs a second step. The fed pipe has ended, so a lost message ends the
    // loop instead of blocking it.
    while (rec_.Count(PIPE_EVENT_MESSAGE) < 2 && ReaderStep(ch_)) {}
    std::uint32_t taken = 0;
    for (auto r : c.reads) taken += r;
    EXPECT_EQ(got, body.substr(0, taken) + "|z");
}

INSTANTIATE_TEST_SUITE_P(Bodies, PartialReads,
                         ::testing::Values(PartialCase{"HeldInTheRing", 100, {20, 30}},
                                           PartialCase{"BeyondTheRing", 8000, {20, 30, 6000}}),
                         [](const ::testing::TestParamInfo<PartialCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ParserTest, ReadOfOneByteTooManyLeavesTheBodyUntouched) {
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        ASSERT_EQ(n, 10u);
        char buf[11];
        // Starts at a value no read here could give, to show that the refused call sets the count
        // to 0 itself.
        std::uint32_t got = 99;
        std::uint32_t ringBefore = ch->RingCount, readBefore = ch->RingRead;
        EXPECT_EQ(PipeChannelRead(ch, buf, 11, &got), 0);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(ch->BodyLeft, 10u);
        EXPECT_EQ(ch->RingCount, ringBefore);
        EXPECT_EQ(ch->RingRead, readBefore);
        EXPECT_EQ(PipeChannelRead(ch, buf, 10, &got), 1);
        EXPECT_EQ(got, 10u);
        EXPECT_EQ(std::string(buf, 10), "0123456789");
        EXPECT_EQ(ch->BodyLeft, 0u);
    };
    Feed(Frame("0123456789"));
    EndFeed();
    ASSERT_TRUE(ReaderStep(ch_));
    EXPECT_EQ(rec_.Count(PIPE_EVENT_MESSAGE), 1u);
}

TEST_F(ParserTest, BytesBeyondTheRingGoStraightToTheCaller) {
    const std::string body = Pattern(5, 12000);
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        // The first read left 4995 body bytes in the ring. Had the other 7005 been read through
        // the ring, RingWrite would have moved.
        std::uint32_t writeBefore = ch->RingWrite;
        std::string got(n, '\0');
        std::uint32_t count = 0;
        EXPECT_EQ(PipeChannelRead(ch, got.data(), n, &count), 1);
        EXPECT_EQ(count, n);
        EXPECT_EQ(got, body);
        EXPECT_EQ(ch->RingWrite, writeBefore);  // nothing passed through the ring
        EXPECT_EQ(ch->RingCount, 0u);
    };
    Feed(Frame(body));
    EndFeed();
    ASSERT_TRUE(ReaderStep(ch_));
    EXPECT_EQ(rec_.Count(PIPE_EVENT_MESSAGE), 1u);
}

TEST_F(ParserTest, BrokenPipeInsideReadTellsHowFarItCame) {
    std::string frame = Frame(Pattern(6, 8000));
    rec_.onMessage = [&](PipeChannel* ch, std::uint32_t n) {
        std::string got(n, '\0');
        std::uint32_t count = 0;
        EXPECT_EQ(PipeChannelRead(ch, got.data(), n, &count), 0);
        // 4995 bytes came from the ring and 105 from the pipe before it broke. Unlike a request
        // that is too long, this failure reports and keeps what was already copied.
        EXPECT_EQ(count, 5100u);
        EXPECT_EQ(ch->BodyLeft, 8000u - 5100u);
        EXPECT_EQ(got.substr(0, count), frame.substr(5, count));
    };
    Feed(frame.substr(0, 5 + 5100));
    EndFeed();
    ASSERT_TRUE(ReaderStep(ch_));
    // The step still succeeds, and BodyLeft is cleared although 2900 bytes never came. The broken
    // pipe is reported by the next step, whose own read fails and sets StopReading.
    EXPECT_EQ(ch_->BodyLeft, 0u);  // the skip's first read failed
    EXPECT_FALSE(ReaderStep(ch_));
    EXPECT_EQ(ch_->StopReading.load(), 1u);
}

// The three bytes lie at indices 4998, 4999 and 0, so taking them moves RingRead past the end to
// 1. The 9s in the buffer show that the refused request for 4 copied nothing.
TEST(PipeRing, TakeIsAllOrNothingAndWraps) {
    PipeChannel ch{};
    ch.RingRead = 4998;
    ch.RingWrite = 1;
    ch.RingCount = 3;
    ch.Ring[4998] = 1;
    ch.Ring[4999] = 2;
    ch.Ring[0] = 3;
    std::uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(RingTake(&ch, out, 4), 0);
    EXPECT_EQ(ch.RingRead, 4998u);
    EXPECT_EQ(ch.RingCount, 3u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(RingTake(&ch, out, 3), 1);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(ch.RingRead, 1u);
    EXPECT_EQ(ch.RingCount, 0u);
    EXPECT_EQ(RingTake(&ch, out, 0), 0);  // an empty ring gives nothing
}

// The span is what a single read may fill from RingWrite on, so it ends at RingRead or at the end
// of the ring. With read 100 and write 4000, 1100 bytes are free but the span is 1000; the 100 at
// the front need another read.
TEST(PipeRing, FreeSpanNeverWrapsAndGoesByCount) {
    struct Case {
        std::uint32_t read, write, count, span;
    } cases[] = {
        {0, 0, 0, 5000},                              // empty
        {1234, 1234, 5000, 0},                        // full: equal indices, told apart by the count
        {1234, 1234, 0, 3766},   {4998, 0, 2, 4998},  // behind the wrap: up to RingRead
        {100, 4000, 3900, 1000},                      // up to the end only
        {4999, 4999, 0, 1},
    };
    for (const Case& c : cases) {
        PipeChannel ch{};
        ch.RingRead = c.read;
        ch.RingWrite = c.write;
        ch.RingCount = c.count;
        EXPECT_EQ(RingFreeSpan(&ch), c.span) << c.read << " " << c.write << " " << c.count;
    }
}

}  // namespace
}  // namespace orvan::test
