// orvan.ds.conf: what each key takes, and a bad line named and ignored
// while the rest of the file still counts.
#include <gtest/gtest.h>

#include "server/ds/ds_settings.h"

namespace {

using orvan::ds::DsSettings;
using orvan::ds::ParseDsSettings;

// Empty text yields the defaults without an error. The file gives timeouts in seconds while the
// struct holds milliseconds, so 5 becomes 5000 and 600 becomes 600000. Both parses share one error
// list, so the second check covers them together.
TEST(DsSettings, EachKeyAndItsDefault) {
    std::vector<std::string> errors;
    const DsSettings d = ParseDsSettings("", "orvan.ds.conf", &errors);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(d.source, "");
    EXPECT_EQ(d.compression, 0);
    EXPECT_EQ(d.requestTimeoutMs, 20000u);
    EXPECT_EQ(d.scanTimeoutMs, 300000u);
    // The text also covers a comment after a value, which is cut off with the space before it,
    // spaces inside a value, which stay, and an equals sign with no spaces around it.
    const DsSettings s = ParseDsSettings(
        "# comment\nsource = Flatbed A4 # the office one\ncompression=2\nlog = C:\\logs\\ds.log\n"
        "timeout.request = 5\ntimeout.scan = 600\n",
        "orvan.ds.conf", &errors);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(s.source, "Flatbed A4");
    EXPECT_EQ(s.compression, 2);
    EXPECT_EQ(s.log, "C:\\logs\\ds.log");
    EXPECT_EQ(s.requestTimeoutMs, 5000u);
    EXPECT_EQ(s.scanTimeoutMs, 600000u);
}

TEST(DsSettings, ABadLineIsNamedAndIgnored) {
    const struct {
        const char* line;
    } bad[] = {{"compression = 4"}, {"compression = two"}, {"timeout.request = 0"}, {"timeout.scan = 3601"},
               {"source = a name longer than the thirty-three characters TWAIN holds"}, {"colour = red"},
               {"just words"}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.line);
        std::vector<std::string> errors;
        const DsSettings s = ParseDsSettings(std::string(b.line) + "\ncompression = 1\n", "x.conf", &errors);
        ASSERT_EQ(errors.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the wording after it free.
        EXPECT_EQ(errors[0].rfind("x.conf:1: ", 0), 0u) << errors[0];
        EXPECT_EQ(s.compression, 1) << "the good line after it still counts";
        EXPECT_EQ(s.requestTimeoutMs, 20000u);
        EXPECT_EQ(s.source, "");
    }
}

}  // namespace
