// The remote-desktop plug-in's own pieces: joining a message's chunks,
// splitting it into the driver's packets, and its settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/byte_order.h"
#include "rdp/channel_api.h"
#include "rdp/chunk_joiner.h"
#include "rdp/plugin_settings.h"

using namespace orvan;
using namespace orvan::rdp;

namespace {

// Runs small tables of cases through the plug-in's parts and compares the outcome with values
// written beside the input. Chunk sequences go into a new ChunkJoiner for each case, and the
// message is taken out only when the last chunk completes it. A second test walks a joined message
// packet by packet, and a third parses settings texts and derives the log's path. Where something
// is refused, the reason is checked as well as the refusal, so rewording a message can break a
// case.
struct Chunk {
    std::uint32_t length, total, flags;
};

// Each case: the chunks as a client hands them over, what the last one
// gives, and the words its reason holds.
struct JoinCase {
    // More than a label: the test compares it with "beyond the largest" to pick the joiner's
    // limit, so renaming that row changes what it tests.
    const char* name;
    std::vector<Chunk> chunks;
    ChunkJoiner::Result last;
    // Also tells the test how many bytes at the end of what was sent must equal the joined
    // message.
    std::uint32_t joined;  // bytes of the message on Complete
    const char* why;       // part of the last reason; "" for none
};

const JoinCase kJoinCases[] = {
    {"one chunk", {{40, 40, CHANNEL_FLAG_ONLY}}, ChunkJoiner::Result::Complete, 40, ""},
    {"first, middle, last",
     {{1600, 4000, CHANNEL_FLAG_FIRST}, {1600, 4000, CHANNEL_FLAG_MIDDLE}, {800, 4000, CHANNEL_FLAG_LAST}},
     ChunkJoiner::Result::Complete, 4000, ""},
    {"a middle chunk first", {{10, 20, CHANNEL_FLAG_MIDDLE}}, ChunkJoiner::Result::Dropped, 0, "without the first"},
    {"a last chunk first", {{10, 20, CHANNEL_FLAG_LAST}}, ChunkJoiner::Result::Dropped, 0, "without the first"},
    {"longer than announced", {{30, 20, CHANNEL_FLAG_FIRST}}, ChunkJoiner::Result::Dropped, 0, "overruns"},
    {"overrun by a later chunk", {{15, 20, CHANNEL_FLAG_FIRST}, {15, 20, CHANNEL_FLAG_LAST}},
     ChunkJoiner::Result::Dropped, 0, "overruns"},
    {"ends short", {{10, 20, CHANNEL_FLAG_FIRST}, {5, 20, CHANNEL_FLAG_LAST}}, ChunkJoiner::Result::Dropped, 0,
     "leaves a message of 20 bytes at 15"},
    {"a total that changes", {{10, 20, CHANNEL_FLAG_FIRST}, {10, 24, CHANNEL_FLAG_LAST}},
     ChunkJoiner::Result::Dropped, 0, "announces 24 bytes"},
    {"empty message", {{0, 0, CHANNEL_FLAG_ONLY}}, ChunkJoiner::Result::Dropped, 0, "a message of 0 bytes"},
    {"beyond the largest", {{10, 2000, CHANNEL_FLAG_FIRST}}, ChunkJoiner::Result::Dropped, 0, "largest taken 1000"},
    {"a new first cuts the old short", {{10, 20, CHANNEL_FLAG_FIRST}, {8, 8, CHANNEL_FLAG_ONLY}},
     ChunkJoiner::Result::Complete, 8, "that one is lost"},
    {"after a drop, the next first starts afresh",
     {{10, 20, CHANNEL_FLAG_LAST}, {6, 12, CHANNEL_FLAG_FIRST}, {6, 12, CHANNEL_FLAG_LAST}},
     ChunkJoiner::Result::Complete, 12, ""},
};

// Only the result of the last Add is compared, so a sequence may go through drops on its way to
// Complete.
TEST(RdpChunkJoiner, JoinsWholeMessagesAndDropsBadSequencesWithTheirReason) {
    for (const JoinCase& c : kJoinCases) {
        SCOPED_TRACE(c.name);
        // The one case about size gets a limit of 1000 bytes, below its announced total of 2000;
        // the others have 1 MiB, well above their largest total of 4000.
        ChunkJoiner joiner(std::string(c.name) == "beyond the largest" ? 1000 : 1u << 20);
        std::vector<std::uint8_t> sent;
        ChunkJoiner::Result r = ChunkJoiner::Result::Partial;
        std::string why;
        // Counts on across the chunks of a case, so chunks joined in the wrong order show up. In
        // the 4000-byte message the second chunk begins with 1600 mod 256 = 64 and the third with
        // 128.
        std::uint8_t next = 0;
        for (const Chunk& k : c.chunks) {
            std::vector<std::uint8_t> data(k.length);
            for (auto& b : data) b = next++;
            if (k.flags & CHANNEL_FLAG_FIRST) sent.clear();
            sent.insert(sent.end(), data.begin(), data.end());
            r = joiner.Add(data.data(), k.length, k.total, k.flags, &why);
        }
        EXPECT_EQ(r, c.last);
        // A reason can come with Complete too, as when a new first chunk cuts off an unfinished
        // message. The string outlives the loop over the chunks, so an expected "" also shows that
        // a later good chunk clears the reason of an earlier drop.
        if (*c.why) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        } else {
            EXPECT_EQ(why, "");
        }
        if (r == ChunkJoiner::Result::Complete) {
            const std::vector<std::uint8_t> got = joiner.Take();
            // The size has to match first: the comparison below steps back c.joined bytes from the
            // end of what was sent.
            ASSERT_EQ(got.size(), c.joined);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.end() - c.joined));
        }
    }
}

// The length counts its own two bytes, which overwrite the fill, so it must be at least 2.
std::vector<std::uint8_t> Packet(std::uint16_t length, std::uint8_t fill) {
    std::vector<std::uint8_t> p(length, fill);
    StoreU16(p.data(), length);
    return p;
}

// The two packets make 66 good bytes, and each tail is put after them. The tail {3, 0, 9}
// announces 3 bytes and has 3, yet is refused as shorter than a packet's head.
TEST(RdpChunkJoiner, SplitsAMessageIntoItsPacketsAndStopsAtOneThatIsNotWhole) {
    std::vector<std::uint8_t> m = Packet(40, 1);
    const std::vector<std::uint8_t> second = Packet(26, 2);
    m.insert(m.end(), second.begin(), second.end());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> tail;
        bool ok;
        std::size_t packets;
    } cases[] = {
        {"two whole packets", {}, true, 2},
        {"three bytes left", {3, 0, 9}, false, 2},
        {"a length past the end", {100, 0, 3, 0, 1, 1}, false, 2},
        {"a length under a packet's head", {2, 0, 3, 0}, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> all = m;
        all.insert(all.end(), c.tail.begin(), c.tail.end());
        std::vector<std::uint16_t> lengths;
        std::string why;
        // Packets are handed over as the walk reaches them, not after the whole message is
        // checked: with a bad tail the callback has already run twice when false comes back.
        const bool ok = ForEachPacket(all.data(), all.size(), &why,
                                      [&](const std::uint8_t* p, std::uint16_t n) {
                                          // The pointer is to the packet's start, with the length
                                          // field still in place.
                                          EXPECT_EQ(LoadU16(p), n);
                                          lengths.push_back(n);
                                      });
        EXPECT_EQ(ok, c.ok) << why;
        EXPECT_EQ(lengths.size(), c.packets);
        EXPECT_EQ(ok, why.empty());
    }
}

// A mistake adds an error and leaves the setting at its default, and parsing goes on: "colour =
// blue" and a bare "access" give two errors, not one.
TEST(RdpPluginSettings, AccessDriverAndLogAreReadAndMistakesReported) {
    struct Case {
        const char* name;
        const char* text;
        AccessSetting access;
        const char* driver;
        std::size_t errors;
    } cases[] = {
        {"empty: ask", "", AccessSetting::Ask, "", 0},
        {"allow", "access = allow\n", AccessSetting::Allow, "", 0},
        {"deny with a comment", "  access=deny   # never\n", AccessSetting::Deny, "", 0},
        {"unknown access keeps ask", "access = sometimes\n", AccessSetting::Ask, "", 1},
        {"driver and log", "driver = /opt/orvan/liborvan.so\nlog = /tmp/x.log\n", AccessSetting::Ask,
         "/opt/orvan/liborvan.so", 0},
        {"unknown key and a line without '='", "colour = blue\naccess\n", AccessSetting::Ask, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> errors;
        const PluginSettings s = ParsePluginSettings(c.text, "/etc/orvan-rdp.conf", &errors);
        EXPECT_EQ(s.access, c.access);
        EXPECT_EQ(s.driver, c.driver);
        EXPECT_EQ(errors.size(), c.errors);
        // Searching backwards from position 0 can match only there, so this tests that each error
        // starts with the file's path and a colon.
        for (const std::string& e : errors) EXPECT_EQ(e.rfind("/etc/orvan-rdp.conf:", 0), 0u) << e;
    }
    // Without a log setting the log lies beside the configuration, with .conf turned into .log.
    // The path given to the parser has to stay in the settings for that, as PluginLogPath gets
    // nothing else.
    std::vector<std::string> errors;
    PluginSettings s = ParsePluginSettings("", "/etc/orvan/orvan-rdp.conf", &errors);
    EXPECT_EQ(PluginLogPath(s), "/etc/orvan/orvan-rdp.log");
    // The text has no newline at its end, and its last line still counts.
    s = ParsePluginSettings("log = /var/log/o.log", "/etc/orvan/orvan-rdp.conf", &errors);
    EXPECT_EQ(PluginLogPath(s), "/var/log/o.log");
}

}  // namespace
