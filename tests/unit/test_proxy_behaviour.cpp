// The proxy's command line and its ORVAN_PROXY_* test behaviours.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "proxy/behaviour.h"
#include "proxy/number_text.h"
#include "proxy_test_messages.h"

namespace orvan::refproxy {
namespace {

// Feeds texts to the number parsers and fake variables to ReadBehaviour, and compares the results
// with tables of accepted and refused values. Env keeps the variables in a map; its Read hands
// over Lookup with itself as context and returns the Behaviour, plus the count of malformed values
// to a caller that asks. Each row of the variable tables gets an Env of its own, so settings do
// not leak from one row to the next. The last test leaves the environment aside and tries a parsed
// filter on request messages.
TEST(ProxyCommandLine, SubchannelIsASigned32BitDecimal) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {"5", true, 5},
        {"0", true, 0},
        {"007", true, 7},
        {"2147483647", true, 0x7FFFFFFF},
        {"-1", true, 0xFFFFFFFF},
        {"-2147483648", true, 0x80000000},
        {"-0", true, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"4294967295", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"5x", false, 0},
        {"0x10", false, 0},
        {"99999999999999999999", false, 0},
        {"/usr/bin/QelTwnPa.exe", false, 0},
    };
    for (const Case& c : cases) {
        // The starting value is none that an accepted row expects, so a success that writes
        // nothing shows up as well as a failure that writes something.
        std::uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(ParseSubchannel(c.text, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.ok ? c.value : 0xDEADBEEFu) << '"' << c.text << "\" (left alone on failure)";
    }
    std::uint32_t v = 0;
    // A null text is refused like an empty one.
    EXPECT_FALSE(ParseSubchannel(nullptr, &v));
}

// Without a sign the full 32-bit range is open, in decimal or in hex with either case of prefix
// and digits. Both notations are tried one past the end: 4294967296 and 0x100000000 must fail and
// not wrap to 0.
TEST(ProxyCommandLine, UnsignedNumbers) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {"0", true, 0},
        {"4294967295", true, 0xFFFFFFFF},
        {"0x1F", true, 0x1F},
        {"0X1f", true, 0x1F},
        {"0xFFFFFFFF", true, 0xFFFFFFFF},
        {"4294967296", false, 0},
        {"0x100000000", false, 0},
        {"0x", false, 0},
        {"-1", false, 0},
        {"1.5", false, 0},
        {"0xG", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // Refused rows list 0, which is also what v starts at, so no partial number may be left
        // behind, such as the 1 of "1.5".
        std::uint32_t v = 0;
        EXPECT_EQ(ParseU32(c.text, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
    std::uint32_t v = 0;
    // This parser takes a minus sign on top of what ParseU32 takes; a negative number becomes its
    // two's complement, so -2 is 2^32 - 2 = 0xFFFFFFFE.
    EXPECT_TRUE(ParseU32OrSigned("-2", &v));
    EXPECT_EQ(v, 0xFFFFFFFEu);
    EXPECT_TRUE(ParseU32OrSigned("0x80000000", &v));
    EXPECT_EQ(v, 0x80000000u);
}

// A fake environment.
struct Env {
    std::map<std::string, std::string> vars;
    // The context carries the Env, since a static function has no object of its own. An unset
    // variable gives nullptr and one set to nothing gives "", two cases that must stay apart: the
    // first is no error, the second is counted as malformed for ORVAN_PROXY_REGISTER_AS. The
    // pointer belongs to the map's string and holds only while that entry is unchanged.
    static const char* Lookup(const char* name, void* context) {
        auto* env = static_cast<Env*>(context);
        auto it = env->vars.find(name);
        return it == env->vars.end() ? nullptr : it->second.c_str();
    }
    // Starts from a default Behaviour, so whatever no variable sets keeps its default.
    Behaviour Read(std::uint32_t* bad = nullptr) {
        Behaviour b;
        std::uint32_t n = ReadBehaviour(Lookup, this, &b);
        if (bad) *bad = n;
        return b;
    }
};

TEST(ProxyBehaviour, NothingSetMeansNothingOn) {
    Env env;
    // Starts at 1 so that the 0 below has to come from ReadBehaviour.
    std::uint32_t bad = 1;
    Behaviour b = env.Read(&bad);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(b.seed, DEFAULT_PAGE_SEED);
    EXPECT_EQ(b.registerDelayMs, 0u);
    EXPECT_FALSE(b.registerNever);
    EXPECT_FALSE(b.registerAsSet);
    // One of the two defaults here that are not zero or off; the other is the seed.
    EXPECT_EQ(b.registerSize, 24u);
    EXPECT_FALSE(b.answerSize.on);
    EXPECT_FALSE(b.answerStamp);
    EXPECT_FALSE(b.shortMessage.on);
    EXPECT_FALSE(b.notify.on);
    EXPECT_FALSE(b.exitMid.on);
    EXPECT_FALSE(b.stopReading.on);
    EXPECT_FALSE(b.pingFlood.on);
    EXPECT_FALSE(b.pings.on);
}

// Sets one variable per row. Where a value takes a filter, it follows an @ as three numbers split
// by slashes; without the @ the behaviour applies to any message. Two-part values put a colon
// between their numbers, ahead of the @.
TEST(ProxyBehaviour, EachVariable) {
    struct Case {
        const char* name;
        const char* value;
        bool (*check)(const Behaviour&);
    } cases[] = {
        {"ORVAN_PROXY_SEED", "0xABC", [](const Behaviour& b) { return b.seed == 0xABC; }},
        {"ORVAN_PROXY_REGISTER_DELAY_MS", "250", [](const Behaviour& b) { return b.registerDelayMs == 250; }},
        {"ORVAN_PROXY_REGISTER_NEVER", "1", [](const Behaviour& b) { return b.registerNever; }},
        {"ORVAN_PROXY_REGISTER_NEVER", "0", [](const Behaviour& b) { return !b.registerNever; }},
        {"ORVAN_PROXY_REGISTER_AS", "9", [](const Behaviour& b) { return b.registerAsSet && b.registerAs == 9; }},
        {"ORVAN_PROXY_REGISTER_AS", "-1",
         [](const Behaviour& b) { return b.registerAsSet && b.registerAs == 0xFFFFFFFF; }},
        {"ORVAN_PROXY_REGISTER_SIZE", "20", [](const Behaviour& b) { return b.registerSize == 20; }},
        {"ORVAN_PROXY_ANSWER_SIZE", "100000",
         [](const Behaviour& b) { return b.answerSize.on && b.answerSize.size == 100000 && b.answerSize.when.any; }},
        {"ORVAN_PROXY_ANSWER_SIZE", "20@2/0x104/1",
         [](const Behaviour& b) {
             // "20@2/0x104/1" splits at the @ into size 20 and the filter 2, 0x104, 1. Decimal and
             // hex may be mixed within one value, and naming a filter clears when.any.
             return b.answerSize.on && b.answerSize.size == 20 && !b.answerSize.when.any && b.answerSize.when.dg == 2 &&
                    b.answerSize.when.dat == 0x104 && b.answerSize.when.msg == 1;
         }},
        {"ORVAN_PROXY_ANSWER_STAMP", "1", [](const Behaviour& b) { return b.answerStamp; }},
        {"ORVAN_PROXY_ANSWER_STAMP", "0", [](const Behaviour& b) { return !b.answerStamp; }},
        {"ORVAN_PROXY_SHORT", "19", [](const Behaviour& b) { return b.shortMessage.on && b.shortMessage.size == 19; }},
        {"ORVAN_PROXY_SHORT", "0@1/4/0x301",
         [](const Behaviour& b) {
             // A size of 0 is a real setting here, which is why the on flag is kept apart from the
             // size.
             return b.shortMessage.on && b.shortMessage.size == 0 && b.shortMessage.when.msg == 0x301;
         }},
        {"ORVAN_PROXY_NOTIFY", "4",
         [](const Behaviour& b) {
             // With no colon the size falls back to 54; the next row gives its own, 20.
             return b.notify.on && b.notify.type == 4 && b.notify.size == 54 && b.notify.when.any;
         }},
        {"ORVAN_PROXY_NOTIFY", "7:20@1/9/0x502",
         [](const Behaviour& b) {
             return b.notify.on && b.notify.type == 7 && b.notify.size == 20 && b.notify.when.dat == 9 &&
                    b.notify.when.msg == 0x502;
         }},
        {"ORVAN_PROXY_EXIT_MID", "10",
         [](const Behaviour& b) { return b.exitMid.on && b.exitMid.bytes == 10 && b.exitMid.when.any; }},
        {"ORVAN_PROXY_STOP_READING", "500@1/4/0x301",
         [](const Behaviour& b) {
             return b.stopReading.on && b.stopReading.holdMs == 500 && b.stopReading.when.dat == 4;
         }},
        {"ORVAN_PROXY_PING_FLOOD", "16777216:2000",
         [](const Behaviour& b) {
             // Unlike the size of a notify, the hold time after the colon has no default: "100"
             // alone is among the malformed values below. A hold of 0 is accepted when written
             // out.
             return b.pingFlood.on && b.pingFlood.bytes == 16777216 && b.pingFlood.holdMs == 2000 &&
                    b.pingFlood.when.any;
         }},
        {"ORVAN_PROXY_PING_FLOOD", "10:0@1/8/1",
         [](const Behaviour& b) {
             return b.pingFlood.on && b.pingFlood.bytes == 10 && b.pingFlood.holdMs == 0 && b.pingFlood.when.dat == 8;
         }},
        {"ORVAN_PROXY_PINGS", "1000@1/8/1",
         [](const Behaviour& b) { return b.pings.on && b.pings.count == 1000 && b.pings.when.msg == 1; }},
        {"ORVAN_PROXY_SILENT", "1", [](const Behaviour& b) { return b.silent; }},
        {"ORVAN_PROXY_HUGE_FRAME", "4294967295",
         [](const Behaviour& b) { return b.hugeFrame.on && b.hugeFrame.length == 0xFFFFFFFF; }},
        {"ORVAN_PROXY_ANSWER_AS", "7",
         [](const Behaviour& b) { return b.answerAs.on && b.answerAs.subchannel == 7 && b.answerAs.when.any; }},
        {"ORVAN_PROXY_ANSWER_AS", "7@1/8/1",
         [](const Behaviour& b) { return b.answerAs.on && b.answerAs.subchannel == 7 && b.answerAs.when.dat == 8; }},
        {"ORVAN_PROXY_EARLY_ANSWER", "2:777",
         [](const Behaviour& b) {
             return b.earlyAnswer.on && b.earlyAnswer.subchannel == 2 && b.earlyAnswer.seq == 777;
         }},
        {"ORVAN_PROXY_FORK_HOLDER", "1", [](const Behaviour& b) { return b.forkHolder; }},
    };
    for (const Case& c : cases) {
        Env env;
        env.vars[c.name] = c.value;
        std::uint32_t bad = 1;
        Behaviour b = env.Read(&bad);
        EXPECT_EQ(bad, 0u) << c.name << "=" << c.value;
        EXPECT_TRUE(c.check(b)) << c.name << "=" << c.value;
    }
}

// A malformed value must be dropped whole and counted once, with no part of it applied. Several
// rows sit one past a limit: 19 for an answer and 20 for a short message, whose ranges meet
// without overlap, 1073741825 (2^30 + 1) for an answer and 1048577 (2^20 + 1) for pings. Others
// lack a number beside a colon or an @, or give two or four filter numbers in place of three.
TEST(ProxyBehaviour, MalformedValuesLeaveTheBehaviourOff) {
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"ORVAN_PROXY_SEED", "seed"},
        {"ORVAN_PROXY_REGISTER_DELAY_MS", "-5"},
        {"ORVAN_PROXY_REGISTER_NEVER", "yes"},
        {"ORVAN_PROXY_REGISTER_AS", ""},
        {"ORVAN_PROXY_REGISTER_SIZE", "4097"},
        {"ORVAN_PROXY_ANSWER_SIZE", "19"},          // below a head: that is ORVAN_PROXY_SHORT
        {"ORVAN_PROXY_ANSWER_SIZE", "1073741825"},  // above 1 GiB
        {"ORVAN_PROXY_ANSWER_SIZE", "100@2/0x104"},
        {"ORVAN_PROXY_ANSWER_SIZE", "100@2/0x104/1/5"},
        {"ORVAN_PROXY_ANSWER_SIZE", "100@"},
        {"ORVAN_PROXY_ANSWER_SIZE", "@1/2/3"},
        {"ORVAN_PROXY_ANSWER_STAMP", "yes"},
        {"ORVAN_PROXY_SHORT", "20"},
        {"ORVAN_PROXY_NOTIFY", "4:19"},
        {"ORVAN_PROXY_NOTIFY", "4:"},
        {"ORVAN_PROXY_NOTIFY", ":54"},
        {"ORVAN_PROXY_EXIT_MID", "x"},
        {"ORVAN_PROXY_STOP_READING", ""},
        {"ORVAN_PROXY_PING_FLOOD", "100"},
        {"ORVAN_PROXY_PING_FLOOD", "100:"},
        {"ORVAN_PROXY_PING_FLOOD", ":5"},
        {"ORVAN_PROXY_PING_FLOOD", "100:5@1/2"},
        {"ORVAN_PROXY_PINGS", "0"},
        {"ORVAN_PROXY_PINGS", "1048577"},
        {"ORVAN_PROXY_STOP_READING",
         "1@11111111111111111111111111111111111111111111/2222222222222222222222222222222222/33333333333333333"},
        {"ORVAN_PROXY_SILENT", "yes"},
        {"ORVAN_PROXY_HUGE_FRAME", "4294967296"},
        {"ORVAN_PROXY_ANSWER_AS", "7@1/8"},
        {"ORVAN_PROXY_EARLY_ANSWER", "2"},
        {"ORVAN_PROXY_EARLY_ANSWER", "2:x"},
        {"ORVAN_PROXY_FORK_HOLDER", "2"},
    };
    for (const Case& c : cases) {
        Env env;
        env.vars[c.name] = c.value;
        std::uint32_t bad = 0;
        Behaviour b = env.Read(&bad);
        EXPECT_EQ(bad, 1u) << c.name << "=" << c.value;
        // An untouched Behaviour supplies the default seed to compare with.
        Behaviour off;
        EXPECT_EQ(b.seed, off.seed);
        EXPECT_EQ(b.registerDelayMs, 0u);
        // All the switches are tested for every row, so a bad value that turns on some other
        // variable's behaviour is caught too.
        EXPECT_FALSE(b.registerNever || b.registerAsSet || b.answerSize.on || b.answerStamp || b.shortMessage.on ||
                     b.notify.on || b.exitMid.on || b.stopReading.on || b.pingFlood.on || b.pings.on || b.silent ||
                     b.hugeFrame.on || b.answerAs.on || b.earlyAnswer.on || b.forkHolder)
            << c.name << "=" << c.value;
        // The refused 4097 must not replace the default size.
        EXPECT_EQ(b.registerSize, 24u);
    }
}

// One bad value among good ones costs only its own setting: the seed stays at its default and is
// counted, while the other three variables take effect.
TEST(ProxyBehaviour, SeveralAtOnce) {
    Env env;
    env.vars["ORVAN_PROXY_ANSWER_SIZE"] = "64@1/1/6";
    env.vars["ORVAN_PROXY_NOTIFY"] = "4";
    env.vars["ORVAN_PROXY_REGISTER_AS"] = "12";
    env.vars["ORVAN_PROXY_SEED"] = "bad";
    std::uint32_t bad = 0;
    Behaviour b = env.Read(&bad);
    EXPECT_EQ(bad, 1u);
    EXPECT_TRUE(b.answerSize.on);
    EXPECT_TRUE(b.notify.on);
    EXPECT_EQ(b.registerAs, 12u);
    EXPECT_EQ(b.seed, DEFAULT_PAGE_SEED);
}

TEST(ProxyBehaviour, TripletFilterMatchesWholeValues) {
    TripletFilter f;
    // Stops the test on failure, because a filter that was not parsed may match anything, as the
    // default one does below.
    ASSERT_TRUE(ParseTriplet("2/0x104/1", &f));
    proxytest::Message yes = proxytest::Request(2, 0x104, 1);
    EXPECT_TRUE(f.Matches(yes.data()));
    // The first three differ from the filter in one field each. The last has 0x10002 where the
    // filter has 2; the low 16 bits agree, so a comparison cut to 16 bits would wrongly match it.
    for (auto no : {proxytest::Request(2, 0x104, 2), proxytest::Request(2, 0x105, 1), proxytest::Request(1, 0x104, 1),
                    proxytest::Request(0x10002, 0x104, 1)})
        EXPECT_FALSE(f.Matches(no.data()));
    // A filter that was never parsed matches whatever request it is given.
    TripletFilter any;
    EXPECT_TRUE(any.Matches(yes.data()));
}

}  // namespace
}  // namespace orvan::refproxy
