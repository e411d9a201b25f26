// The compression of transfer answers' image data and its inflation on the
// server side: what is compressed and what stays plain, the record's
// fields, round trips over piece boundaries, and every way a record can be
// wrong, each refused with its reason.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "server/transfer_restore.h"
#include "pages/page_generator.h"
#include "protocol/twain_data.h"
#include "twain/twain_values.h"
#include "proxy/page_deflate.h"

namespace orvan::refproxy {
namespace {

using namespace twain;
using Data = std::vector<std::uint8_t>;

// The pixel rows of a generated page (the DIB without its header).
Data PageBytes(PageKind kind, std::uint32_t width, std::uint32_t height, std::uint16_t bpp = 24) {
    GeneratedPage s;
    s.width = width;
    s.height = height;
    s.bitsPerPixel = bpp;
    // The seed is fixed, so each run asks the generator for the same page and a failure can be
    // repeated.
    s.seed = 77;
    s.kind = kind;
    Data dib(DibSize(s));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns Data.
    EXPECT_TRUE(GeneratePage(s, dib.data(), dib.size()));
    return dib;
}

Data Repeat(std::uint8_t v, std::size_t n) { return Data(n, v); }

// The first argument is taken by value, so the bytes are appended to a copy and the caller's
// vector keeps its length.
Data Concat(Data a, const Data& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The original length is passed apart from the record, as the answer around it would give it, so a
// test can make the two disagree.
bool Restore(const Data& record, std::uint32_t original, Data* out, std::string* error) {
    return server::InflateTransferData(record.data(), record.size(), original, out, error);
}

TEST(PageCompression, LevelsAndTheirDeflateSettings) {
    struct Case {
        std::uint16_t committed, effective;
        int zlibLevel;
    };
    // Each row gives the committed level, the level really used and the zlib level behind it.
    // Levels past 3 fall back to 1, up to the largest 16-bit value.
    const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 3}, {3, 3, 6}, {4, 1, 1}, {7, 1, 1}, {65535, 1, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(EffectiveLevel(c.committed), c.effective) << c.committed;
        // Level 0 means no compression, so there is no deflate setting to look up and the 0 in its
        // row's last column is not compared.
        if (c.effective == 0) continue;
        const DeflateChoice d = DeflateChoiceFor(c.effective);
        EXPECT_EQ(d.level, c.zlibLevel) << c.committed;
        // 15 is zlib's largest window, 32 KB. As a positive value it also asks for the zlib header
        // and checksum around the stream.
        EXPECT_EQ(d.windowBits, 15);
    }
}

TEST(PageCompression, RoundTripsOverPieceBoundaries) {
    struct Case {
        const char* name;
        Data data;
        std::uint16_t level;
        std::uint32_t pieceBytes;
        std::uint32_t pieces;
    };
    const Data document = PageBytes(PageKind::Document, 800, 300);
    // The first piece takes up to PROBE_PIECE_BYTES, the rest is cut into pieces of pieceBytes,
    // and a part piece counts as one. With 3 * 1000 + 17 bytes past the probe that is 1 + 3 + 1 =
    // 5 pieces. The document row works out the same sum, rounded up, from the page's real size.
    const Case cases[] = {
        {"one byte short of the probe", Repeat(7, PROBE_PIECE_BYTES - 1), 1, 4096, 1},
        {"exactly the probe", Repeat(7, PROBE_PIECE_BYTES), 1, 4096, 1},
        {"one byte past the probe", Repeat(7, PROBE_PIECE_BYTES + 1), 2, 4096, 2},
        {"pieces and a part piece", Repeat(0, PROBE_PIECE_BYTES + 3 * 1000 + 17), 3, 1000, 5},
        {"a document page", document, 1, 256 * 1024,
         1 + (static_cast<std::uint32_t>(document.size()) - PROBE_PIECE_BYTES + 256 * 1024 - 1) / (256 * 1024)},
        {"a photo page", PageBytes(PageKind::Photo, 400, 300), 3, 64 * 1024, 6},
        {"a gray pattern page", PageBytes(PageKind::Pattern, 500, 500, 8), 2, 64 * 1024, 4},
    };
    for (const Case& c : cases) {
        PageEncoder e;
        e.BeginPage(c.level);
        Data record;
        // Fatal on failure, because the checks below index into the record and would read outside
        // an empty one.
        ASSERT_TRUE(e.Encode(c.data.data(), static_cast<std::uint32_t>(c.data.size()), c.pieceBytes, &record))
            << c.name;
        EXPECT_LT(record.size(), c.data.size()) << c.name;
        EXPECT_EQ(LoadU32(&record[ENC_ORIGINAL]), c.data.size()) << c.name;
        // The encoded length covers everything behind the fixed fields, the heads of the pieces
        // included, and not only the deflated bytes.
        EXPECT_EQ(LoadU32(&record[ENC_ENCODED]), record.size() - ENC_RECORD_SIZE) << c.name;
        EXPECT_EQ(LoadU16(&record[ENC_METHOD]), ENC_METHOD_ZLIB) << c.name;
        // The record carries the page's level and not zlib's: a page at level 3 says 3 here,
        // though it is deflated with zlib level 6.
        EXPECT_EQ(LoadU16(&record[ENC_LEVEL]), c.level) << c.name;
        EXPECT_EQ(LoadU32(&record[ENC_PIECES]), c.pieces) << c.name;
        Data back;
        std::string error;
        ASSERT_TRUE(Restore(record, static_cast<std::uint32_t>(c.data.size()), &back, &error))
            << c.name << ": " << error;
        EXPECT_EQ(back, c.data) << c.name;
    }
}

TEST(PageCompression, WhatDoesNotShrinkStaysPlain) {
    const Data noise = PageBytes(PageKind::Noise, 600, 400);
    const Data white = Repeat(255, 300 * 1024);
    // Level 0 compresses nothing.
    {
        PageEncoder e;
        e.BeginPage(0);
        Data record;
        // White data shrinks well, as the last call on it below shows, so the refusal here can
        // only come from the level.
        EXPECT_FALSE(e.Encode(white.data(), static_cast<std::uint32_t>(white.size()), 65536, &record));
        EXPECT_TRUE(record.empty());
    }
    // A page whose first piece does not shrink goes plain, also where it
    // would shrink later: the page is not tried again.
    {
        PageEncoder e;
        e.BeginPage(1);
        Data record;
        EXPECT_FALSE(e.Encode(noise.data(), static_cast<std::uint32_t>(noise.size()), 65536, &record));
        // The same white data is refused now, because the noise before it has settled the matter
        // for the whole page.
        EXPECT_FALSE(e.Encode(white.data(), static_cast<std::uint32_t>(white.size()), 65536, &record));
        // The next page is tried afresh.
        e.BeginPage(1);
        EXPECT_TRUE(e.Encode(white.data(), static_cast<std::uint32_t>(white.size()), 65536, &record));
    }
    // A piece that does not shrink inside a page that does is stored as it
    // is, and the whole still restores.
    {
        // White in front lets the first piece shrink, so the page is not given up. The noise is
        // long enough for its purpose wherever the cuts fall: 200000 bytes are more than 3 * 65536
        // - 1 = 196607, so at least two whole pieces hold nothing but noise.
        const Data mixed = Concat(Concat(white, Data(noise.begin(), noise.begin() + 200000)), white);
        PageEncoder e;
        e.BeginPage(3);
        Data record;
        ASSERT_TRUE(e.Encode(mixed.data(), static_cast<std::uint32_t>(mixed.size()), 65536, &record));
        bool storedPiece = false;
        // Walks from piece head to piece head. Each step adds the head's size and the stored
        // length, so it moves on even for a stored length of zero.
        for (std::size_t at = ENC_RECORD_SIZE; at < record.size();) {
            const std::uint32_t original = LoadU32(&record[at + ENC_PIECE_ORIGINAL]);
            const std::uint32_t stored = LoadU32(&record[at + ENC_PIECE_STORED]);
            // No flag tells a stored piece from a deflated one: equal lengths in its head are the
            // mark.
            storedPiece = storedPiece || stored == original;
            at += ENC_PIECE_HEAD_SIZE + stored;
        }
        EXPECT_TRUE(storedPiece);
        Data back;
        std::string error;
        ASSERT_TRUE(Restore(record, static_cast<std::uint32_t>(mixed.size()), &back, &error)) << error;
        EXPECT_EQ(back, mixed);
    }
}

// A record of two pieces, the first deflated, the second stored.
Data TwoPieceRecord(const Data& first, const Data& second) {
    // compressBound gives the worst case for this input, so compress2 cannot run out of room. It
    // reads n as the room there is and leaves the stream's real length in it.
    Data stream(compressBound(static_cast<uLong>(first.size())));
    uLongf n = static_cast<uLongf>(stream.size());
    EXPECT_EQ(compress2(stream.data(), &n, first.data(), static_cast<uLong>(first.size()), 1), Z_OK);
    stream.resize(n);
    Data r(ENC_RECORD_SIZE);
    StoreU32(&r[ENC_ORIGINAL], static_cast<std::uint32_t>(first.size() + second.size()));
    StoreU16(&r[ENC_METHOD], ENC_METHOD_ZLIB);
    StoreU16(&r[ENC_LEVEL], 1);
    StoreU32(&r[ENC_PIECES], 2);
    // Appends one piece, head first. The place is kept as an offset and not as a pointer, because
    // growing the vector may move its bytes.
    auto piece = [&r](std::uint32_t original, const Data& bytes) {
        const std::size_t at = r.size();
        r.resize(at + ENC_PIECE_HEAD_SIZE);
        StoreU32(&r[at + ENC_PIECE_ORIGINAL], original);
        StoreU32(&r[at + ENC_PIECE_STORED], static_cast<std::uint32_t>(bytes.size()));
        r.insert(r.end(), bytes.begin(), bytes.end());
    };
    piece(static_cast<std::uint32_t>(first.size()), stream);
    // The original length given here equals the number of bytes appended, which marks the piece as
    // stored.
    piece(static_cast<std::uint32_t>(second.size()), second);
    // Filled in last, since the length of the pieces is known only once both are appended.
    StoreU32(&r[ENC_ENCODED], static_cast<std::uint32_t>(r.size() - ENC_RECORD_SIZE));
    return r;
}

TEST(PageInflate, RefusesEveryWrongRecordWithItsReason) {
    // Text, so that any changed bit of its stream changes what it gives.
    Data first;
    // 37 and 1000 share no factor, so the numbers run 0, 37, 74 and so on without a repeat for
    // 1000 lines. About 250 lines are enough for 5000 bytes.
    for (int i = 0; first.size() < 5000; ++i) {
        const std::string line = "line " + std::to_string(i * 37 % 1000) + " of the page; ";
        first.insert(first.end(), line.begin(), line.end());
    }
    // The last line usually runs past the end; the cut to exactly 5000 makes the lengths in the
    // cases below hold.
    first.resize(5000);
    const Data second = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint32_t original = 5008;
    const Data good = TwoPieceRecord(first, second);
    {
        Data back;
        std::string error;
        // The unspoiled record must restore first, or the refusals below would prove nothing about
        // the single change each case makes.
        ASSERT_TRUE(Restore(good, original, &back, &error)) << error;
        EXPECT_EQ(back, Concat(first, second));
    }
    const std::size_t firstData = ENC_RECORD_SIZE + ENC_PIECE_HEAD_SIZE;
    const std::uint32_t firstStored = LoadU32(&good[ENC_RECORD_SIZE + ENC_PIECE_STORED]);
    // Where the head of the second piece starts, behind the first piece's stream. The cases add
    // the head's field offsets to it.
    const std::size_t second_ = firstData + firstStored;
    struct Case {
        const char* name;
        // Changes the record, the length the answer claims, or both; each case gets its own
        // copies.
        std::function<void(Data*, std::uint32_t*)> spoil;
        const char* reason;
    };
    // Where a reason holds a number, it follows from the change: one added to the answer's 5008
    // gives 5009, and a count of 3 over two pieces leaves piece 3 missing. An original length of 7
    // does not fit because 8 bytes are stored.
    const Case cases[] = {
        {"shorter than the record", [](Data* r, std::uint32_t*) { r->resize(ENC_RECORD_SIZE - 1); }, "shorter"},
        {"unknown method", [](Data* r, std::uint32_t*) { StoreU16(&(*r)[ENC_METHOD], 2); }, "method"},
        {"record and answer disagree on the length", [](Data*, std::uint32_t* o) { *o += 1; }, "the answer 5009"},
        {"pieces' length not what follows", [](Data* r, std::uint32_t*) { r->push_back(0); }, "bytes of pieces"},
        {"a piece missing", [](Data* r, std::uint32_t*) { StoreU32(&(*r)[ENC_PIECES], 3); }, "piece 3 of 3 is missing"},
        {"pieces too short for the data", [](Data* r, std::uint32_t*) { StoreU32(&(*r)[ENC_PIECES], 1); },
         "bytes follow the last piece"},
        {"a stored piece larger than its original",
         [=](Data* r, std::uint32_t*) { StoreU32(&(*r)[second_ + ENC_PIECE_ORIGINAL], 7); }, "does not fit"},
        {"a piece larger than the data",
         [=](Data* r, std::uint32_t*) { StoreU32(&(*r)[ENC_RECORD_SIZE + ENC_PIECE_ORIGINAL], 6000); }, "does not fit"},
        {"a stream that gives fewer bytes",
         [=](Data* r, std::uint32_t*) {
             // All sums are kept right, so that only inflating can find the error: 5001 + 7 is
             // still 5008, the second piece loses a byte to stay a stored one, and the encoded
             // length follows. The stream then gives 5000 bytes where 5001 are claimed.
             StoreU32(&(*r)[ENC_RECORD_SIZE + ENC_PIECE_ORIGINAL], 5001);
             StoreU32(&(*r)[second_ + ENC_PIECE_ORIGINAL], 7);
             StoreU32(&(*r)[second_ + ENC_PIECE_STORED], 7);
             r->pop_back();
             StoreU32(&(*r)[ENC_ENCODED], static_cast<std::uint32_t>(r->size() - ENC_RECORD_SIZE));
         },
         "piece 1 of 2 does not inflate to exactly its 5001 bytes"},
        {"a stream that gives more bytes",
         [=](Data* r, std::uint32_t*) {
             // Again the total stays 5008, as 4999 + 9, so the lengths agree with the answer and
             // the stream's one byte too many is what gets refused.
             StoreU32(&(*r)[ENC_RECORD_SIZE + ENC_PIECE_ORIGINAL], 4999);
             StoreU32(&(*r)[second_ + ENC_PIECE_ORIGINAL], 9);
         },
         "piece 1 of 2 does not inflate"},
        {"a damaged stream",
         [](Data* r, std::uint32_t*) { EXPECT_TRUE(CorruptEncoded(r->data(), static_cast<std::uint32_t>(r->size()))); },
         "piece 1 of 2 does not inflate"},
    };
    for (const Case& c : cases) {
        Data r = good;
        std::uint32_t o = original;
        c.spoil(&r, &o);
        // Starts with a byte in it, so that the check for an empty result shows that a refusal
        // clears what the caller passed in.
        Data back = {42};
        std::string error;
        EXPECT_FALSE(Restore(r, o, &back, &error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_TRUE(back.empty()) << c.name;
    }
}

TEST(PageInflate, RestoresAnswersAndLeavesPlainOnesAlone) {
    const Data rows = PageBytes(PageKind::Document, 300, 200);
    for (const bool memory : {false, true}) {
        const std::size_t head = memory ? MEM_ANSWER_HEAD_SIZE : XFER_ANSWER_HEAD_SIZE;
        // The filler stands in every head byte not set below, so the comparison at the end also
        // shows that restoring carries those bytes over unchanged.
        Data plain(head, 0xA5);
        // The payload length counts the head as well as the rows behind it.
        StoreU32(&plain[OFF_PAYLOAD_LENGTH], static_cast<std::uint32_t>(head + rows.size()));
        if (memory) {
            StoreU16(&plain[OFF_MEM_COMPRESSION], TWCP_NONE);
            StoreU32(&plain[OFF_MEM_BYTESWRITTEN], static_cast<std::uint32_t>(rows.size()));
        } else {
            StoreU32(&plain[OFF_XFER_RESERVED], 0);
            StoreU32(&plain[OFF_XFER_DIB_SIZE], static_cast<std::uint32_t>(rows.size()));
        }
        plain.insert(plain.end(), rows.begin(), rows.end());

        Data out;
        // Starts as true, so the false expected below must have been written by the call.
        bool restored = true;
        std::string error;
        EXPECT_TRUE(server::RestoreTransferAnswer(plain, memory, &out, &restored, &error));
        EXPECT_FALSE(restored) << "a plain answer is taken as it is";

        PageEncoder e;
        e.BeginPage(2);
        Data record;
        ASSERT_TRUE(e.Encode(rows.data(), static_cast<std::uint32_t>(rows.size()), 65536, &record));
        // The compressed answer takes over the plain one's head. Only the payload length and the
        // mark for the encoding change; the size field for the rows still gives their uncompressed
        // length.
        Data sent(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(head));
        sent.insert(sent.end(), record.begin(), record.end());
        StoreU32(&sent[OFF_PAYLOAD_LENGTH], static_cast<std::uint32_t>(sent.size()));
        if (memory)
            StoreU16(&sent[OFF_MEM_COMPRESSION], MEM_COMPRESSION_ENCODED);
        else
            StoreU16(&sent[OFF_XFER_ENCODING], XFER_ENCODED);
        ASSERT_TRUE(server::RestoreTransferAnswer(sent, memory, &out, &restored, &error)) << error;
        EXPECT_TRUE(restored);
        // The whole answer is compared, head included: restoring must also put back the payload
        // length and the plain mark, not just inflate the rows.
        EXPECT_EQ(out, plain) << (memory ? "memory" : "native");
    }
}

}  // namespace
}  // namespace orvan::refproxy
