// QelTwnPa.conf: what each line sets, and the lines that are reported and
// ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/settings.h"

namespace orvan::refproxy {
namespace {

// Passes text to ParseSettings and a path to LoadSettings, then checks the returned Settings and
// the list of errors. ParseSettings reads no file: the name it is given ends up in Settings::path
// and in front of each error. A bad line adds an error and leaves the other lines in force.
TEST(ProxySettings, NothingIsOnWithoutSettings) {
    std::vector<std::string> errors;
    Settings s = ParseSettings("", "QelTwnPa.conf", &errors);
    EXPECT_TRUE(s.sources.empty());
    EXPECT_FALSE(s.sourcesSet);
    EXPECT_EQ(s.virtualPage, twain::PageKind::Pattern);
    EXPECT_EQ(s.saneStallMs, 0u);  // 0: the layer's defaults
    EXPECT_TRUE(errors.empty());
}

TEST(ProxySettings, KeysAndValues) {
    std::vector<std::string> errors;
    // The text mixes line endings, blanks around keys and values, an empty line and a comment
    // after a value; none of these may end up in a stored value.
    Settings s = ParseSettings(
        "# a comment\n"
        "sources = sane, virtual\r\n"
        "  default =  test:1  \n"
        "\n"
        "sane.option.test-picture = Color pattern # the picture\n"
        "sane.option.mode=Color\n"
        "log = /tmp/x.log\n"
        "virtual.page = document\n"
        "virtual.second = photo\n"
        "sane.stall-seconds = 2.5\n"
        "sane.call-seconds = 90\n"
        "sane.cancel-seconds = 0.1\n",
        "a.conf", &errors);
    // The streamed errors[0] is evaluated only when the check fails, and then the vector has an
    // entry.
    EXPECT_TRUE(errors.empty()) << errors[0];
    EXPECT_EQ(s.sources, (std::vector<std::string>{"sane", "virtual"}));
    EXPECT_EQ(s.defaultSource, "test:1");
    ASSERT_EQ(s.saneOptions.size(), 2u);
    // The value ends before the # with its blanks trimmed, but keeps its inner space. The options
    // stay in the order of the lines.
    EXPECT_EQ(s.saneOptions[0], (std::pair<std::string, std::string>{"test-picture", "Color pattern"}));
    EXPECT_EQ(s.saneOptions[1], (std::pair<std::string, std::string>{"mode", "Color"}));
    EXPECT_EQ(s.log, "/tmp/x.log");
    EXPECT_EQ(s.virtualPage, twain::PageKind::Document);
    EXPECT_TRUE(s.virtualSecond);
    EXPECT_EQ(s.virtualSecondPage, twain::PageKind::Photo);
    EXPECT_EQ(s.path, "a.conf");
    // Seconds may have a fraction and are stored as milliseconds: 2.5 becomes 2500, and 0.1, the
    // smallest allowed, becomes 100.
    EXPECT_EQ(s.saneStallMs, 2500u);
    EXPECT_EQ(s.saneCallMs, 90000u);
    EXPECT_EQ(s.saneCancelMs, 100u);
}

TEST(ProxySettings, BadLinesAreNamedAndIgnored) {
    struct Case {
        const char* line;
        const char* named;  // what the error must say
    } cases[] = {
        {"virtual", "not a \"key = value\" line: virtual"},
        {"= sane", "no key"},
        {"colour = yes", "unknown setting \"colour\""},
        {"sources = sane, scanner", "unknown source back-end \"scanner\""},
        {"sane.option. = 1", "needs a name and a value"},
        {"sane.option.mode =", "needs a name and a value"},
        {"virtual.page = poster", "unknown page \"poster\" in virtual.page"},
        {"virtual.second = poster", "unknown page \"poster\" in virtual.second"},
        {"sane.stall-seconds = soon", "sane.stall-seconds needs a number of seconds"},
        {"sane.call-seconds = 0", "sane.call-seconds needs a number of seconds from 0.1 to 86400"},
        {"sane.cancel-seconds = 86401", "sane.cancel-seconds needs"},
        {"sane.stall-seconds = 5s", "sane.stall-seconds needs"},
        {"sane.stall-seconds =", "sane.stall-seconds needs"},
    };
    // Among the numbers, 0 and 86401 lie just outside the range, and 5s shows that text after the
    // number is refused too.
    for (const Case& c : cases) {
        std::vector<std::string> errors;
        Settings s = ParseSettings(std::string("default = x\n") + c.line + "\n", "b.conf", &errors);
        ASSERT_EQ(errors.size(), 1u) << c.line;
        EXPECT_NE(errors[0].find(c.named), std::string::npos) << errors[0];
        // rfind from position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(errors[0].rfind("b.conf:2: ", 0), 0u) << errors[0];
        EXPECT_EQ(s.defaultSource, "x");  // the good lines still count
    }
    // The known back-ends of a list with an unknown one are kept.
    std::vector<std::string> errors;
    Settings s = ParseSettings("sources = virtual, nope\n", "c.conf", &errors);
    EXPECT_EQ(s.sources, (std::vector<std::string>{"virtual"}));
}

TEST(ProxySettings, AMissingFileGivesTheDefaults) {
    std::vector<std::string> errors;
    // A file that does not exist is no error: the list stays empty.
    Settings s = LoadSettings("/nonexistent/QelTwnPa.conf", &errors);
    EXPECT_TRUE(s.sources.empty());
    EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace orvan::refproxy
