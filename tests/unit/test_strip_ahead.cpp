// The strip read ahead of a memory transfer: a request that gives it back
// stops it at the source's current read instead of waiting for the whole
// strip (a slow device would otherwise hold a cancel for a strip's scan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "capless_source.h"
#include "platform/platform.h"
#include "proxy/page_deflate.h"
#include "proxy/page_reader.h"
#include "proxy/sources/source.h"
#include "proxy/strip_ahead.h"
#include "twain/twain_values.h"

namespace orvan::refproxy {
namespace {

constexpr std::uint32_t kWidth = 4;  // gray, one byte a pixel
constexpr std::int32_t kHeight = 100;

// One row a Read, each row's bytes its index. The first Read holds until
// the strip-ahead says it is being given back (at most 10 s).
class OneRowSource : public CaplessSource {
public:
    explicit OneRowSource(const StripAhead* ahead) : ahead_(ahead) {}
    std::uint16_t StartPage(PageShape*, bool*) override { return twain::TWCC_SUCCESS; }
    bool ReadsOnAnyThread() const override { return true; }
    void EndPage(bool) override {}
    void EndBatch() override {}

    ReadStatus Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t*) override {
        *got = 0;
        if (reads.fetch_add(1) == 0) {
            inFirstRead.store(true);
            const std::uint64_t until = platform::MonotonicMicros() + 10'000'000;
            while (!ahead_->Abandoning() && platform::MonotonicMicros() < until) platform::SleepMillis(1);
        }
        if (next_ >= kHeight) return ReadStatus::EndOfPage;
        if (max < kWidth) return ReadStatus::Data;
        for (std::uint32_t i = 0; i < kWidth; ++i) buffer[i] = static_cast<std::uint8_t>(next_);
        *got = kWidth;
        ++next_;
        return next_ == kHeight ? ReadStatus::EndOfPage : ReadStatus::Data;
    }

    std::atomic<int> reads{0};
    std::atomic<bool> inFirstRead{false};

private:
    const StripAhead* ahead_;
    std::int32_t next_ = 0;
};

TEST(StripAhead, GivingBackStopsAtTheCurrentReadAndKeepsTheRows) {
    StripAhead ahead;
    OneRowSource source(&ahead);
    PageShape shape;
    shape.pixelType = twain::TWPT_GRAY;
    shape.bitsPerPixel = 8;
    shape.width = kWidth;
    shape.height = kHeight;
    PageReader page;
    page.Begin(&source, shape);

    ASSERT_TRUE(ahead.Start(&page, kWidth * kHeight));
    while (!source.inFirstRead.load()) platform::SleepMillis(1);
    ahead.GiveBack(&page);
    // Without the stop the whole strip (a hundred reads) would be read
    // before the give-back returned.
    EXPECT_EQ(source.reads.load(), 1);
    EXPECT_FALSE(ahead.Pending());
    EXPECT_EQ(page.RowsDone(), 0u);

    // The page goes on from its first row, nothing lost or repeated.
    std::vector<std::uint8_t> rows;
    std::uint32_t count = 0;
    bool last = false;
    ASSERT_EQ(page.NextStrip(kWidth * kHeight, &rows, &count, &last), twain::TWCC_SUCCESS);
    ASSERT_EQ(count, static_cast<std::uint32_t>(kHeight));
    EXPECT_TRUE(last);
    for (std::uint32_t r = 0; r < count; ++r) EXPECT_EQ(rows[r * kWidth], r) << "row " << r;
}

}  // namespace
}  // namespace orvan::refproxy
