// Pages scanned through the driver by real proxies at every compression
// level: the server side restores what travels compressed and checks every
// page pixel for pixel against the page made again here; data that does not
// shrink travels plain, level 0 exactly as it always did, and a damaged
// compressed answer fails the session with its reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "simulator/library_loader.h"
#include "simulator/proxy_settings.h"
#include "simulator/scan_session.h"
#include "platform/platform.h"
#include "support/proxy_fixture.h"
#include "twain/twain_values.h"

namespace orvan::test {
namespace {

using namespace twain;

struct TransferSeen {
    bool encoded = false;
    std::size_t size = 0;       // the answer as it crossed the channel
    std::size_t plainSize = 0;  // the answer had its image data gone plain
};

class CompressedPages : public ProxyHost {
protected:
    // Scans pages of kind at level (committed as given), every answer of a
    // transfer (and every piece of a streamed native page) noted as it
    // arrives. whole: native pages in one answer each.
    void Scan(std::uint16_t level, PageKind kind, bool memory, std::uint16_t commit, bool whole = false) {
        host::ProxySettings settings{{"virtual"}, {}, {}, PageKindName(kind), {}};
        // Beside the test programs, wherever the test is started from.
        const std::string folder = host::ProgramFolder() + "compressed-pages-proxy";
        std::filesystem::create_directories(folder);
        std::string error;
        ASSERT_TRUE(host::InstallProxySettings(folder, settings, &error)) << error;
        host::Capabilities requested, committed;
        requested.compressionLevel = level;
        Start({}, requested, std::nullopt);
        if (commit != level) {
            committed = offered_;
            committed.compressionLevel = commit;
            Bind(requested, committed);
        }
        host::ScanOptions o;
        o.pages = 2;
        o.paper = TWSS_A5;
        o.dpi = 100;
        o.writeFiles = false;
        o.memoryTransfer = memory;
        if (whole) o.nativePiece = 0;
        o.page = kind;
        host::ScanSession session(7, o, server(), events_);
        session.Start();
        std::size_t decided = 0;
        for (int idle = 0; !session.Done() && idle < 60000; ++idle) {
            while (decided < host().accessCodes.size()) {
                host().Decide(ACCESS_GRANTED);
                ++decided;
            }
            server().Poll();
            while (server().HasMessage()) {
                host::ReceivedMessage m = server().TakeMessage();
                Note(m.payload, memory);
                session.OnMessage(std::move(m));
                idle = 0;
            }
            if (!session.Done()) platform::SleepMillis(1);
        }
        ASSERT_TRUE(session.Done()) << "waiting for " << session.WaitingFor();
        failed_ = session.Failed();
        error_ = session.error();
        pages_ = session.pages();
    }

    void Note(const Bytes& a, bool memory) {
        if (a.size() >= CHUNK_HEAD_SIZE && PayloadMessageType(a.data()) == PA_PAGE_DATA) {
            TransferSeen t;
            t.size = a.size();
            t.encoded = LoadU16(&a[OFF_CHUNK_ENCODING]) == XFER_ENCODED;
            t.plainSize = CHUNK_HEAD_SIZE + LoadU32(&a[OFF_CHUNK_BYTES]);
            seen_.push_back(t);
            return;
        }
        if (a.size() < TWAIN_HEADER_SIZE || PayloadMessageType(a.data()) != PA_RESPONSE) return;
        const std::uint32_t dat = PayloadDAT(a.data());
        if (dat != DAT_IMAGENATIVEXFER && dat != DAT_IMAGEMEMXFER) return;
        const std::size_t head = memory ? MEM_ANSWER_HEAD_SIZE : XFER_ANSWER_HEAD_SIZE;
        // A streamed page's closing answer carries no page data.
        if (a.size() < head || (!memory && LoadU16(&a[OFF_XFER_ENCODING]) == XFER_STREAMED)) return;
        TransferSeen t;
        t.size = a.size();
        t.encoded = memory ? LoadU16(&a[OFF_MEM_COMPRESSION]) == MEM_COMPRESSION_ENCODED
                           : LoadU16(&a[OFF_XFER_ENCODING]) == XFER_ENCODED;
        t.plainSize = head + LoadU32(&a[memory ? OFF_MEM_BYTESWRITTEN : OFF_XFER_DIB_SIZE]);
        seen_.push_back(t);
    }

    host::SessionEvents events_;
    std::vector<TransferSeen> seen_;
    std::vector<host::PageResult> pages_;
    bool failed_ = false;
    std::string error_;
};

struct Case {
    const char* name;
    std::uint16_t level, commit;
    PageKind kind;
    bool memory;
    bool compressed;     // every transfer answer travels compressed; else every one plain
    bool whole = false;  // a native page in one answer, not streamed
};

class CompressedPageCases : public CompressedPages, public ::testing::WithParamInterface<Case> {};

TEST_P(CompressedPageCases, ArriveIntactPlainOnlyWhereTheyDoNotShrink) {
    const Case& c = GetParam();
    Scan(c.level, c.kind, c.memory, c.commit, c.whole);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(failed_) << error_;
    ASSERT_EQ(pages_.size(), 2u);
    for (const host::PageResult& p : pages_) {
        EXPECT_TRUE(p.digestOk) << "page " << p.page;
        EXPECT_TRUE(p.contentOk) << "page " << p.page << " differs from the regenerated page";
    }
    ASSERT_FALSE(seen_.empty());
    for (const TransferSeen& t : seen_) {
        EXPECT_EQ(t.encoded, c.compressed);
        if (c.compressed)
            EXPECT_LT(t.size, t.plainSize);
        else
            EXPECT_EQ(t.size, t.plainSize) << "a plain answer is the image data as it is";
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, CompressedPageCases,
                         ::testing::Values(Case{"DocumentNativeLevel1", 1, 1, PageKind::Document, false, true},
                                           Case{"DocumentNativeLevel2", 2, 2, PageKind::Document, false, true},
                                           Case{"DocumentNativeLevel3", 3, 3, PageKind::Document, false, true},
                                           Case{"DocumentMemoryLevel1", 1, 1, PageKind::Document, true, true},
                                           Case{"DocumentMemoryLevel2", 2, 2, PageKind::Document, true, true},
                                           Case{"DocumentMemoryLevel3", 3, 3, PageKind::Document, true, true},
                                           Case{"PhotoNativeLevel1", 1, 1, PageKind::Photo, false, true},
                                           Case{"PhotoMemoryLevel3", 3, 3, PageKind::Photo, true, true},
                                           Case{"PatternMemoryLevel2", 2, 2, PageKind::Pattern, true, true},
                                           Case{"NoiseNativeLevel1", 1, 1, PageKind::Noise, false, false},
                                           Case{"NoiseMemoryLevel3", 3, 3, PageKind::Noise, true, false},
                                           Case{"DocumentNativeLevel0", 0, 0, PageKind::Document, false, false},
                                           Case{"DocumentWholeLevel1", 1, 1, PageKind::Document, false, true, true},
                                           Case{"NoiseWholeLevel1", 1, 1, PageKind::Noise, false, false, true},
                                           Case{"DocumentWholeLevel0", 0, 0, PageKind::Document, false, false, true},
                                           Case{"DocumentMemoryLevel0", 0, 0, PageKind::Document, true, false},
                                           // A level the driver would not offer, committed all the same: taken as 1.
                                           Case{"DocumentNativeCommitted7", 1, 7, PageKind::Document, false, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

struct CorruptCase {
    const char* name;
    bool memory;
    bool whole = false;
};

class CorruptAnswers : public CompressedPages, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptAnswers, FailTheSessionWithTheReason) {
    ProxyEnv("ORVAN_PROXY_CORRUPT_ENCODED", "1");
    Scan(1, PageKind::Document, GetParam().memory, 1, GetParam().whole);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(failed_);
    EXPECT_NE(error_.find("page 1 did not decompress: piece"), std::string::npos) << error_;
    EXPECT_TRUE(pages_.empty()) << "no page of a damaged answer is taken";
    ASSERT_FALSE(seen_.empty());
    EXPECT_TRUE(seen_.front().encoded);
}

INSTANTIATE_TEST_SUITE_P(Transfers, CorruptAnswers,
                         ::testing::Values(CorruptCase{"Native", false}, CorruptCase{"Memory", true},
                                           CorruptCase{"NativeWhole", false, true}),
                         [](const ::testing::TestParamInfo<CorruptCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvan::test
