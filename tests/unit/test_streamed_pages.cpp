// Native pages streamed while the source makes them: the pieces leave as
// rows are read (a page of unknown length only once it is whole), the
// server side puts them together into the very DIB that the one-answer
// transfer gives, and sizes are refused from the page's parameters before
// anything is read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capless_source.h"
#include "pages/page_generator.h"
#include "proxy/twain_session.h"
#include "proxy_test_messages.h"
#include "server/streamed_page.h"

namespace orvan::refproxy {
namespace {

using namespace twain;
using namespace proxytest;

// A device whose rows are a function of their place, read in small pieces,
// that can end early or fail at a given row, and counts what it delivered.
struct Script {
    PageShape shape;
    std::uint32_t rows = 0;      // rows it delivers before it ends (or fails)
    bool failAtEnd = false;      // fails there instead of ending
    std::uint32_t readPiece = 64;  // the most one Read hands out
    std::uint64_t delivered = 0;  // bytes handed out so far
};

std::uint8_t RowByte(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 9)); }

class ScriptedSource : public CaplessSource {
public:
    explicit ScriptedSource(Script* s) : s_(s) {}
    std::uint16_t StartPage(PageShape* shape, bool*) override {
        *shape = s_->shape;
        s_->delivered = 0;
        return TWCC_SUCCESS;
    }
    ReadStatus Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc) override {
        const std::uint64_t total = std::uint64_t{s_->rows} * s_->shape.RowBytes();
        std::uint64_t n = total - s_->delivered;
        if (n > max) n = max;
        if (n > s_->readPiece) n = s_->readPiece;
        for (std::uint64_t i = 0; i < n; ++i) buffer[i] = RowByte(s_->delivered + i);
        s_->delivered += n;
        *got = static_cast<std::uint32_t>(n);
        if (s_->delivered < total) return ReadStatus::Data;
        if (s_->failAtEnd) {
            *cc = TWCC_PAPERJAM;
            return ReadStatus::Failed;
        }
        return ReadStatus::EndOfPage;
    }
    void EndPage(bool) override {}
    void EndBatch() override {}

private:
    Script* s_;
};

class ScriptedBackend : public Backend {
public:
    explicit ScriptedBackend(Script* s) : s_(s) {}
    const char* Name() const override { return "scripted"; }
    std::vector<SourceIdentity> Devices() override { return {{"scripted", "", "", ""}}; }
    std::unique_ptr<Source> Open(const std::string&, std::uint16_t*) override {
        return std::make_unique<ScriptedSource>(s_);
    }

private:
    Script* s_;
};

// One piece as the session wrote it, and how much of the page the source
// had delivered by then.
struct Written {
    Message bytes;
    std::uint64_t deliveredThen;
};

struct Transfer {
    Message answer;
    std::vector<Written> pieces;
};

class StreamedPages : public ::testing::Test {
protected:
    Transfer Scan(Script* script, std::uint32_t chunk, std::uint16_t level = 0, bool writer = true) {
        std::vector<std::unique_ptr<Backend>> b;
        b.push_back(std::make_unique<ScriptedBackend>(script));
        session = std::make_unique<TwainSession>(std::move(b), "");
        Transfer t;
        if (writer)
            session->SetMessageWriter([&t, script](const std::uint8_t* m, std::uint32_t size) {
                t.pieces.push_back({Message(m, m + size), script->delivered});
                return true;
            });
        std::uint8_t sets[24] = {};
        StoreU16(sets + 4, level);  // CommittedCaps' CompressionLevel
        Message caps = CapabilityMessage(sets);
        session->TakeCapabilityMessage(caps.data(), static_cast<std::uint32_t>(caps.size()));
        Ask(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 58));
        Ask(Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE));
        Ask(UiRequest(MSG_ENABLEDS, 1));
        session->XferReadyNotification(7, 1);
        t.answer = Native(chunk);
        return t;
    }
    Message Native(std::uint32_t chunk) {
        Message req = Request(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, 58);
        Put32(req, OFF_NATIVEREQ_CHUNK, chunk);
        return Ask(req);
    }
    Message Ask(const Message& req) {
        Reply r = session->Handle(req.data(), static_cast<std::uint32_t>(req.size()));
        return Message(r.message.data(), r.message.data() + r.message.size());
    }

    std::unique_ptr<TwainSession> session;
};

Script Page(std::uint16_t bits, std::uint32_t width, std::int32_t height, std::uint32_t rows) {
    Script s;
    s.shape.bitsPerPixel = bits;
    s.shape.pixelType = bits == 24 ? TWPT_RGB : bits == 8 ? TWPT_GRAY : TWPT_BW;
    s.shape.width = width;
    s.shape.height = height;
    s.shape.xDpi = s.shape.yDpi = 150;
    s.rows = rows;
    return s;
}

// The DIB of the rows the script makes, built here: bottom-up, BGR,
// padded, missing rows (past rows, up to height) white.
Message ExpectedDib(const Script& s, std::uint32_t height) {
    const std::uint32_t stride = DibStride(s.shape.width, s.shape.bitsPerPixel);
    const std::uint32_t rowBytes = s.shape.RowBytes();
    Message d(DibHeadSize(s.shape.bitsPerPixel) + std::size_t{stride} * height, 0);
    const std::uint32_t head = WriteDibHead(d.data(), s.shape.width, height, s.shape.bitsPerPixel, 150, 150);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* dst = d.data() + head + std::size_t{height - 1 - y} * stride;
        for (std::uint32_t x = 0; x < rowBytes; ++x) {
            std::uint8_t v = RowByte(std::uint64_t{y} * rowBytes + x);
            if (s.shape.bitsPerPixel == 24) v = RowByte(std::uint64_t{y} * rowBytes + x - x % 3 + 2 - x % 3);
            dst[x] = y < s.rows ? v : 0xFF;
        }
        if (y >= s.rows) std::memset(dst, 0xFF, stride);
    }
    return d;
}

// The DIB the server side puts together; fails the test when it cannot.
Message Joined(const Transfer& t, bool* digestOk) {
    std::vector<std::vector<std::uint8_t>> pieces;
    for (const Written& w : t.pieces) pieces.push_back(w.bytes);
    std::vector<std::uint8_t> plain;
    bool inflateFailed = false;
    std::string why;
    EXPECT_TRUE(server::JoinStreamedPage(t.answer, pieces, &plain, digestOk, &inflateFailed, &why)) << why;
    if (plain.size() < XFER_ANSWER_HEAD_SIZE) return {};
    return Message(plain.begin() + XFER_ANSWER_HEAD_SIZE, plain.end());
}

TEST_F(StreamedPages, PiecesLeaveWhileTheRowsAreReadAndMakeTheWholeTransfersDib) {
    struct Case {
        const char* name;
        std::uint16_t bits;
        std::uint32_t width, height, chunk;
        std::uint16_t level;
    } cases[] = {
        {"colour, odd width, 3 rows a piece", 24, 101, 40, 3 * 304, 0},
        {"gray", 8, 257, 61, 5000, 0},
        {"1 bit", 1, 99, 50, 64, 0},
        {"a piece smaller than a row", 24, 50, 9, 1, 0},
        {"colour, compressed", 24, 300, 200, 20000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script s = Page(c.bits, c.width, static_cast<std::int32_t>(c.height), c.height);
        const Transfer t = Scan(&s, c.chunk, c.level);
        ASSERT_GE(t.answer.size(), XFER_ANSWER_HEAD_SIZE);
        EXPECT_EQ(Get16(t.answer, OFF_RETURN_CODE), TWRC_XFERDONE);
        EXPECT_EQ(t.answer.size(), XFER_ANSWER_HEAD_SIZE);
        EXPECT_EQ(Get16(t.answer, OFF_XFER_ENCODING), XFER_STREAMED);
        ASSERT_GE(t.pieces.size(), 2u);
        // The first piece left before the source had made the last row.
        const std::uint64_t total = std::uint64_t{c.height} * s.shape.RowBytes();
        EXPECT_LT(t.pieces.front().deliveredThen, total);
        std::uint32_t at = 0;
        for (const Written& w : t.pieces) {
            EXPECT_EQ(Get32(w.bytes, OFF_MESSAGE_TYPE), PA_PAGE_DATA);
            EXPECT_EQ(Get32(w.bytes, OFF_PAYLOAD_LENGTH), w.bytes.size());
            EXPECT_EQ(Get32(w.bytes, OFF_SEQNUM), 1u);
            EXPECT_EQ(Get32(w.bytes, OFF_DAT), DAT_IMAGENATIVEXFER);
            EXPECT_EQ(Get32(w.bytes, OFF_CHUNK_AT), at);
            if (c.level == 0) {
                EXPECT_EQ(w.bytes.size(), CHUNK_HEAD_SIZE + Get32(w.bytes, OFF_CHUNK_BYTES));
            }
            at += Get32(w.bytes, OFF_CHUNK_BYTES);
        }
        EXPECT_EQ(at, Get32(t.answer, OFF_XFER_DIB_SIZE));
        if (c.level != 0) {
            EXPECT_EQ(Get16(t.pieces.front().bytes, OFF_CHUNK_ENCODING), XFER_ENCODED);
        }
        bool digestOk = false;
        const Message joined = Joined(t, &digestOk);
        EXPECT_TRUE(digestOk);
        const Message expected = ExpectedDib(s, c.height);
        EXPECT_EQ(joined, expected);
        // The check is zlib's CRC-32 of the stream: the head, then the
        // expected DIB's rows from the top.
        const std::uint32_t head = DibHeadSize(c.bits), stride = DibStride(c.width, c.bits);
        uLong crc = crc32(0, expected.data(), head);
        for (std::uint32_t y = 0; y < c.height; ++y)
            crc = crc32(crc, expected.data() + head + std::size_t{c.height - 1 - y} * stride, stride);
        EXPECT_EQ(Get32(t.answer, OFF_XFER_DIGEST), crc);
        EXPECT_EQ(Get32(t.answer, OFF_XFER_DIGEST + 4), 0u);
        // The one-answer transfer of the same page gives the same DIB.
        Script again = Page(c.bits, c.width, static_cast<std::int32_t>(c.height), c.height);
        const Transfer whole = Scan(&again, 0, 0);
        EXPECT_TRUE(whole.pieces.empty());
        ASSERT_GT(whole.answer.size(), XFER_ANSWER_HEAD_SIZE);
        EXPECT_EQ(Message(whole.answer.begin() + XFER_ANSWER_HEAD_SIZE, whole.answer.end()), joined);
        EXPECT_EQ(Get64(whole.answer, OFF_XFER_DIGEST), Fnv1a64(joined.data(), joined.size()));
    }
}

TEST_F(StreamedPages, APageOfUnknownLengthLeavesOnceWhole) {
    Script s = Page(24, 64, -1, 33);
    const Transfer t = Scan(&s, 1000);
    ASSERT_EQ(Get16(t.answer, OFF_RETURN_CODE), TWRC_XFERDONE);
    ASSERT_FALSE(t.pieces.empty());
    for (const Written& w : t.pieces) EXPECT_EQ(w.deliveredThen, 33u * s.shape.RowBytes());
    bool digestOk = false;
    EXPECT_EQ(Joined(t, &digestOk), ExpectedDib(s, 33));
    EXPECT_TRUE(digestOk);
}

// A device that ends its page before the first row, of known height or
// not: every kind of transfer fails, none passes as a page of no rows.
TEST_F(StreamedPages, APageWithoutARowFailsEveryKindOfTransfer) {
    for (const std::int32_t height : {-1, 20}) {
        for (const std::uint32_t chunk : {0u, 400u}) {
            Script s = Page(8, 40, height, 0);
            const Transfer t = Scan(&s, chunk);
            EXPECT_EQ(Get16(t.answer, OFF_RETURN_CODE), TWRC_FAILURE) << "native, height " << height << ", chunk " << chunk;
            EXPECT_NE(AnswerCondition(t.answer.data()), TWCC_SUCCESS);
        }
        Script s = Page(8, 40, height, 0);
        std::vector<std::unique_ptr<Backend>> b;
        b.push_back(std::make_unique<ScriptedBackend>(&s));
        session = std::make_unique<TwainSession>(std::move(b), "");
        Ask(Request(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 58));
        Ask(Request(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, IDENTITY_MESSAGE_SIZE));
        ASSERT_EQ(Get16(Ask(CapRequest(MSG_SET, ICAP_XFERMECH, TWSX_MEMORY)), OFF_RETURN_CODE), TWRC_SUCCESS);
        Ask(UiRequest(MSG_ENABLEDS, 1));
        session->XferReadyNotification(7, 1);
        const Message strip = Ask(Request(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, 58));
        EXPECT_EQ(Get16(strip, OFF_RETURN_CODE), TWRC_FAILURE) << "memory, height " << height;
        EXPECT_EQ(AnswerCondition(strip.data()), TWCC_BUMMER);
    }
}

TEST_F(StreamedPages, ADeviceThatEndsEarlyLeavesPaperWhereItsRowsWouldBe) {
    Script s = Page(8, 40, 30, 12);
    const Transfer t = Scan(&s, 400);
    ASSERT_EQ(Get16(t.answer, OFF_RETURN_CODE), TWRC_XFERDONE);
    bool digestOk = false;
    EXPECT_EQ(Joined(t, &digestOk), ExpectedDib(s, 30));
    EXPECT_TRUE(digestOk);
}

TEST_F(StreamedPages, AReadThatFailsEndsTheTransferAndThePageCannotBeSentAgain) {
    Script s = Page(24, 30, 50, 20);
    s.failAtEnd = true;
    const Transfer t = Scan(&s, 400);
    EXPECT_EQ(Get16(t.answer, OFF_RETURN_CODE), TWRC_FAILURE);
    EXPECT_EQ(AnswerCondition(t.answer.data()), TWCC_PAPERJAM);
    EXPECT_EQ(session->State(), STATE_XFER_READY);
    EXPECT_FALSE(t.pieces.empty());
    const Message again = Native(400);
    EXPECT_EQ(Get16(again, OFF_RETURN_CODE), TWRC_FAILURE);
    EXPECT_EQ(AnswerCondition(again.data()), TWCC_OPERATIONERROR);
}

TEST_F(StreamedPages, SizesAreRefusedFromTheParametersBeforeARowIsRead) {
    struct Case {
        const char* name;
        std::uint32_t width, height, chunk;
        std::uint16_t condition;
    } cases[] = {
        // Larger than one answer may be on any target: refused, and the
        // page can still stream.
        {"one answer over the budget", 30000, 20000, 0, TWCC_LOWMEMORY},
        // Larger than a DIB can say.
        {"a DIB over 2 GiB", 40000, 30000, 1u << 20, TWCC_BUMMER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script s = Page(24, c.width, static_cast<std::int32_t>(c.height), c.height);
        const Transfer t = Scan(&s, c.chunk);
        EXPECT_EQ(Get16(t.answer, OFF_RETURN_CODE), TWRC_FAILURE);
        EXPECT_EQ(AnswerCondition(t.answer.data()), c.condition);
        EXPECT_EQ(s.delivered, 0u) << "nothing was read";
        EXPECT_TRUE(t.pieces.empty());
        EXPECT_EQ(session->State(), STATE_XFER_READY);
    }
}

TEST_F(StreamedPages, WithoutAWriterThePageGoesInOneAnswer) {
    Script s = Page(24, 20, 10, 10);
    const Transfer t = Scan(&s, 4096, 0, false);
    ASSERT_EQ(Get16(t.answer, OFF_RETURN_CODE), TWRC_XFERDONE);
    EXPECT_EQ(Get16(t.answer, OFF_XFER_ENCODING), 0);
    EXPECT_EQ(Message(t.answer.begin() + XFER_ANSWER_HEAD_SIZE, t.answer.end()), ExpectedDib(s, 10));
}

}  // namespace
}  // namespace orvan::refproxy
