// The event schema shipped beside the driver (orvan.mof, made at build time)
// against the message-format table the decoders use: point for point, the
// same classes, texts, event classes and argument types.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/trace/guids.h"
#include "driver/trace/message_formats.h"
#include "simulator/library_loader.h"

using namespace orvan::trace;

namespace {

struct MofProperty {
    std::map<std::string, std::string> qualifiers;
    std::string type, name;
};

// Properties keep the file's order, which the argument checks index by position; base stays empty
// for a class that names none.
struct MofClass {
    std::map<std::string, std::string> qualifiers;
    std::string name, base;
    std::vector<MofProperty> properties;
};

// Qualifiers "A(x), B(\"y\"), C" into {A: x, B: y, C: ""}; quoted values
// unescaped.
std::map<std::string, std::string> Qualifiers(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
        std::string name;
        while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'))
            name += text[i++];
        std::string value;
        if (i < text.size() && (text[i] == '(' || text[i] == '{')) {
            const char close = text[i] == '(' ? ')' : '}';
            ++i;
            bool quoted = false;
            // A closing bracket inside quotes belongs to the value: Description("a) b") ends at
            // the second ")" and gives "a) b".
            while (i < text.size() && (quoted || text[i] != close)) {
                if (text[i] == '"') {
                    // The quote itself is dropped, but what stands between quoted pieces is kept,
                    // so {"A", "B"} becomes the one text "A, B", the form the Values and ValueMap
                    // checks compare.
                    quoted = !quoted;
                } else if (quoted && text[i] == '\\' && i + 1 < text.size()) {
                    value += text[++i];
                } else {
                    value += text[i];
                }
                ++i;
            }
            // After an unterminated value this leaves i one past the size, which the "<"
            // comparisons still take as the end.
            ++i;
        }
        // Either only separators were left, or the next character is one that no loop above moves
        // past; without this stop the latter would repeat for ever.
        if (name.empty()) break;
        out[name] = value;
    }
    return out;
}

// Reads by layout, not by grammar: class qualifiers and "class " must start in column 0, a
// property with exactly four spaces and a bracket, and a class ends at a line that is just "};".
// Other lines are skipped without a word, so another indentation in the schema would show up only
// as missing properties.
std::vector<MofClass> ParseMof(const std::string& text) {
    std::vector<MofClass> classes;
    std::istringstream in(text);
    std::string line, pendingQualifiers;
    MofClass* open = nullptr;
    while (std::getline(in, line)) {
        if (line.rfind("[", 0) == 0) {
            // Cut at the last bracket, so that a "]" inside a quoted text survives: "[A(1)]" gives
            // "A(1)".
            pendingQualifiers = line.substr(1, line.rfind(']') - 1);
        } else if (line.rfind("class ", 0) == 0) {
            MofClass c;
            c.qualifiers = Qualifiers(pendingQualifiers);
            std::istringstream words(line.substr(6));
            std::string colon;
            words >> c.name >> colon >> c.base;
            classes.push_back(c);
            // push_back may move the classes already stored, so the pointer is taken anew after
            // each one.
            open = &classes.back();
        } else if (open && line.rfind("    [", 0) == 0) {
            MofProperty p;
            const std::size_t end = line.rfind(']');
            p.qualifiers = Qualifiers(line.substr(5, end - 5));
            std::istringstream words(line.substr(end + 1));
            words >> p.type >> p.name;
            if (!p.name.empty() && p.name.back() == ';') p.name.pop_back();
            open->properties.push_back(p);
        } else if (line == "};") {
            open = nullptr;
        }
    }
    return classes;
}

// 38 characters and the terminator fit the buffer. The digits are lower case and the tests compare
// exactly, so the schema must write its GUIDs the same way.
std::string GuidText(const Guid& g) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// The conversion characters of a format's text, in order.
std::string Conversions(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        while (*p >= '0' && *p <= '9') ++p;
        // "%%" takes no argument and adds nothing, and a width is skipped: "%u of %02x%%" gives
        // "ux".
        if (*p && *p != '%') out += *p;
    }
    return out;
}

// Parses the schema afresh for each test, so a test may change its copy. The tests look classes up
// with [], which would quietly add an empty class for a missing name; hence the count() assertion
// before each lookup.
class TraceSchema : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream in(orvan::host::ProgramFolder() + "orvan.mof");
        ASSERT_TRUE(in) << "orvan.mof is not beside the programs";
        std::stringstream text;
        text << in.rdbuf();
        for (const MofClass& c : ParseMof(text.str())) byName[c.name] = c;
    }
    std::map<std::string, MofClass> byName;
};

const std::string kProvider = "WoxClient_DriversVd_Twain";

TEST_F(TraceSchema, ProviderAndComponentsCarryTheirGuids) {
    ASSERT_TRUE(byName.count(kProvider));
    EXPECT_EQ(byName[kProvider].base, "EventTrace");
    EXPECT_EQ(byName[kProvider].qualifiers["Guid"], GuidText(kControlGuid));
    ASSERT_EQ(byName[kProvider].properties.size(), 1u);
    EXPECT_EQ(byName[kProvider].properties[0].name, "Flags");
    // 47 is the length of the four names below, so further flags may follow them; the 50 for
    // ValueMap likewise ends inside a fifth value.
    EXPECT_EQ(byName[kProvider].properties[0].qualifiers["Values"].substr(0, 47),
              "TRZ_ERROR, TRZ_INFO, TRZ_PRIVATE, TRZ_ENTRYEXIT");
    EXPECT_EQ(byName[kProvider].properties[0].qualifiers["ValueMap"].substr(0, 50),
              "0x00000001, 0x00000002, 0x00000004, 0x00000008, 0x");

    const struct {
        const char* cls;
        const Guid& guid;
    } components[] = {{"_Core", kCoreMessageGuid}, {"_Proxy", kProxyMessageGuid}};
    for (const auto& c : components) {
        const std::string name = kProvider + c.cls;
        ASSERT_TRUE(byName.count(name)) << name;
        EXPECT_EQ(byName[name].base, kProvider);
        EXPECT_EQ(byName[name].qualifiers["Guid"], GuidText(c.guid));
    }
}

TEST_F(TraceSchema, OneClassPerTracePointWithItsTextClassAndArguments) {
    std::size_t count = 0;
    const MessageFormat* formats = MessageFormats(&count);
    ASSERT_GT(count, 0u);
    // Classes with an EventType are those of trace points. The loop below finds a class for each
    // table row; equal totals add that the schema has no class left over from a row since removed.
    std::size_t pointClasses = 0;
    for (const auto& [name, c] : byName) pointClasses += c.qualifiers.count("EventType");
    EXPECT_EQ(pointClasses, count);

    for (std::size_t i = 0; i < count; ++i) {
        const MessageFormat& f = formats[i];
        const std::string component = kProvider + (f.Source == Component::Core ? "_Core" : "_Proxy");
        const std::string name = component + "_" + std::to_string(f.Number);
        SCOPED_TRACE(name);
        ASSERT_TRUE(byName.count(name));
        MofClass& c = byName[name];
        EXPECT_EQ(c.base, component);
        EXPECT_EQ(c.qualifiers["Description"], f.Text);
        EXPECT_EQ(c.qualifiers["EventType"], "255");
        EXPECT_EQ(c.qualifiers["DisplayName"], std::string(ComponentName(f.Source)) + " " + std::to_string(f.Number) +
                                                   " " + ClassName(f.EventClass));

        // One more than the arguments, for the leading MessageNumber. It must stop the test on a
        // mismatch, since the loop below indexes the properties by argument.
        ASSERT_EQ(c.properties.size(), std::size_t{f.ArgCount} + 1);
        EXPECT_EQ(c.properties[0].name, "MessageNumber");
        EXPECT_EQ(c.properties[0].type, "uint16");
        EXPECT_EQ(c.properties[0].qualifiers["WmiDataId"], "1");
        const std::string conversions = Conversions(f.Text);
        ASSERT_EQ(conversions.size(), f.ArgCount);
        for (unsigned a = 0; a < f.ArgCount; ++a) {
            // The message number shifts positions and ids: argument 0 is properties[1], is called
            // Arg1 and has WmiDataId 2.
            MofProperty& p = c.properties[a + 1];
            EXPECT_EQ(p.name, "Arg" + std::to_string(a + 1));
            EXPECT_EQ(p.qualifiers["WmiDataId"], std::to_string(a + 2));
            if (f.Args[a] == ArgKind::String) {
                EXPECT_EQ(p.type, "string");
                EXPECT_EQ(p.qualifiers["StringTermination"], "NullTerminated");
            } else {
                // The table's kind tells strings from numbers; the sign comes from the text, so
                // "%d" needs sint32 and "%u" or "%x" uint32.
                EXPECT_EQ(p.type, conversions[a] == 'd' ? "sint32" : "uint32");
            }
        }
    }
}

}  // namespace
