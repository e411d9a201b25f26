// The demo's host side: whole scanning sessions played in-process through a
// link that refuses writes beyond its rate, with pages checked on worker
// threads; the checker's results come back in the order pages were given,
// a bad page among them; and the command line of the link and the polling.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "simulator/demo_options.h"
#include "simulator/page_checker.h"
#include "simulator/poll_pacer.h"
#include "simulator/scan_session.h"
#include "pages/page_generator.h"
#include "protocol/twain_data.h"
#include "twain/twain_values.h"
#include "support/proxy_fixture.h"

using namespace orvan;
using namespace orvan::host;
using namespace orvan::test;

namespace {

// Only so that a lost page fails the test instead of hanging it.
constexpr auto kGuard = std::chrono::minutes(2);

class DemoHost : public ProxyHost {
protected:
    bool Run(std::vector<std::unique_ptr<ScanSession>>& sessions, PageChecker& checker, PollPacer& pacer) {
        return PlaySessions(sessions, checker, pacer);
    }

    static ScanOptions SmallPages(std::uint32_t pages) {
        ScanOptions o;
        o.pages = pages;
        o.dpi = 50;
        o.writeFiles = false;
        return o;
    }

    SessionEvents events_;
};

// A link far slower than the pages: writes are refused again and again, the
// driver keeps each refused packet, and every page still arrives whole and
// checked, in native and in memory transfers, each page with its time.
TEST_F(DemoHost, PagesCrossALimitedLinkWholeWhileWritesAreRefused) {
    struct Case {
        const char* name;
        bool memory;
        std::uint16_t pixelType;
    } cases[] = {{"native colour", false, twain::TWPT_RGB}, {"memory gray", true, twain::TWPT_GRAY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        host().LimitLink(8000000);
        PageChecker checker(2);
        PollPacer pacer;
        ScanOptions o = SmallPages(2);
        o.memoryTransfer = c.memory;
        o.pixelType = c.pixelType;
        std::vector<std::unique_ptr<ScanSession>> sessions;
        sessions.push_back(std::make_unique<ScanSession>(51, o, server(), events_, &checker));
        ASSERT_TRUE(Run(sessions, checker, pacer)) << sessions[0]->WaitingFor();
        const ScanSession& s = *sessions[0];
        EXPECT_FALSE(s.Failed()) << s.error();
        ASSERT_EQ(s.pages().size(), 2u);
        std::uint64_t pageBytes = 0;
        for (const PageResult& p : s.pages()) {
            EXPECT_TRUE(p.digestOk && p.contentOk) << "page " << p.page;
            // The first packet comes after the request and before the last.
            EXPECT_GT(p.streamedFrom, p.startedAt);
            EXPECT_GT(p.endedAt, p.streamedFrom);
            pageBytes += p.bytes;
        }
        const LinkStats link = host().linkStats();
        EXPECT_GT(link.refused, 0u);
        EXPECT_GE(link.bytes, pageBytes);
        EXPECT_EQ(link.bytes, server().stats().bytesReceived);
        EXPECT_EQ(server().stats().malformed, 0u);
        Stop();
    }
}

// Several sessions at once, their pages checked on workers, on an unlimited
// link and on a timer's schedule: the same verdicts as checks made in place.
TEST_F(DemoHost, SessionsAtOnceCheckEveryPageOffThePollingThread) {
    struct Case {
        const char* name;
        std::uint32_t periodMicros;
    } cases[] = {{"fast", 0}, {"every 2 ms", 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        PageChecker checker(3);
        PollPacer pacer(c.periodMicros);
        std::vector<std::unique_ptr<ScanSession>> sessions;
        for (std::uint32_t i = 0; i < 3; ++i) {
            ScanOptions o = SmallPages(2);
            o.seed += i;
            o.serverWindow += i;
            sessions.push_back(std::make_unique<ScanSession>(60 + i, o, server(), events_, &checker));
        }
        ASSERT_TRUE(Run(sessions, checker, pacer));
        for (auto& s : sessions) {
            EXPECT_FALSE(s->Failed()) << s->error();
            ASSERT_EQ(s->pages().size(), 2u);
            for (const PageResult& p : s->pages()) EXPECT_TRUE(p.digestOk && p.contentOk);
        }
        EXPECT_EQ(checker.Pending(), 0u);
        Stop();
    }
}

// A native transfer's answer around a generated page, as the virtual
// scanner sends it; spoil flips one pixel byte.
ReceivedPage NativePage(std::uint32_t number, std::uint32_t dpi, std::uint32_t seed, bool spoil) {
    twain::GeneratedPage shape;
    std::uint32_t w = 0, h = 0;
    twain::PaperSize(1, &w, &h);
    shape.width = twain::PixelsAcross(w, dpi);
    shape.height = twain::PixelsAcross(h, dpi);
    shape.xDpi = shape.yDpi = dpi;
    shape.seed = seed;
    shape.page = number;
    Bytes dib(twain::DibSize(shape));
    twain::GeneratePage(shape, dib.data(), dib.size());
    ReceivedPage p;
    p.answer.assign(twain::XFER_ANSWER_HEAD_SIZE, 0);
    StoreU32(&p.answer[twain::OFF_XFER_DIB_SIZE], static_cast<std::uint32_t>(dib.size()));
    const std::uint64_t digest = twain::Fnv1a64(dib.data(), dib.size());
    StoreU32(&p.answer[twain::OFF_XFER_DIGEST], static_cast<std::uint32_t>(digest));
    StoreU32(&p.answer[twain::OFF_XFER_DIGEST + 4], static_cast<std::uint32_t>(digest >> 32));
    if (spoil) dib[dib.size() / 2] ^= 0x40;
    p.answer.insert(p.answer.end(), dib.begin(), dib.end());
    p.number = number;
    p.seed = seed;
    p.width = shape.width;
    p.height = shape.height;
    p.bitsPerPixel = 24;
    p.xDpi = p.yDpi = dpi;
    p.options.writeFiles = false;
    return p;
}

// Results come back in the order pages were handed in, though a large page
// given first takes longest; a spoilt page is found as such, on a worker as
// in place.
TEST(PageChecker, ResultsComeInTheOrderGivenWithTheSameVerdicts) {
    struct Page {
        std::uint32_t dpi, seed;
        bool spoil;
    } pages[] = {{300, 1, false}, {50, 2, true}, {50, 3, false}, {75, 4, false}, {50, 5, true}};
    for (unsigned workers : {0u, 3u}) {
        SCOPED_TRACE(workers);
        PageChecker checker(workers);
        std::vector<std::uint32_t> order;
        std::vector<bool> verdicts;
        std::uint32_t number = 0;
        for (const Page& p : pages)
            checker.Submit(NativePage(++number, p.dpi, p.seed, p.spoil), [&](const PageResult& r, const std::string&) {
                order.push_back(r.page);
                verdicts.push_back(r.digestOk && r.contentOk);
            });
        const auto until = std::chrono::steady_clock::now() + kGuard;
        while (checker.Pending() > 0 && std::chrono::steady_clock::now() < until) checker.DeliverFinished();
        ASSERT_EQ(verdicts.size(), std::size(pages));
        for (std::size_t i = 0; i < std::size(pages); ++i) {
            EXPECT_EQ(order[i], i + 1);
            EXPECT_EQ(verdicts[i], !pages[i].spoil) << "page " << i;
        }
    }
}

TEST(DemoOptions, LinkRateAndPollingPeriod) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        std::uint32_t linkMbps, pollMs;
    } cases[] = {
        {{}, true, 0, 0},
        {{"--link-mbps", "20"}, true, 20, 0},
        {{"--link-mbps", "100", "--poll-ms", "5"}, true, 100, 5},
        {{"--link-mbps", "0"}, false, 0, 0},
        {{"--link-mbps", "fast"}, false, 0, 0},
        {{"--link-mbps"}, false, 0, 0},
        {{"--poll-ms", "0"}, false, 0, 0},
        {{"--poll-ms", "1001"}, false, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("orvan-sim")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        DemoOptions o;
        std::string message;
        const bool ok = ParseDemoOptions(static_cast<int>(argv.size()), argv.data(), &o, &message);
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(ok, c.ok) << message;
        if (!c.ok) continue;
        EXPECT_EQ(o.linkMbps, c.linkMbps);
        EXPECT_EQ(o.pollMs, c.pollMs);
    }
}

}  // namespace
