// Writes the MOF class schema of the driver's trace provider from the
// message-format table, so that the standard Windows tools can decode a
// capture with no program of ours: the provider's class (control GUID and
// flags), one class per component (its message GUID) and one class per
// trace point with the point's text and its arguments' types.
//
// Built and run on the build machine: make_trace_schema OUTPUT VERSION
#include <cstdio>
#include <string>

#include "driver/trace/guids.h"
#include "driver/trace/message_formats.h"

using namespace orvan::trace;

namespace {

const char* const kProviderName = "WoxClient_DriversVd_Twain";
// An entry's place is its bit number, since WriteProvider gives entry i the value 1u << i:
// TRZ_ERROR is 0x00000001 and TRZ_METRICS, at index 11, is 0x00000800. Reordering the list or
// leaving out an entry changes the meaning of the flags after it.
const char* const kFlagNames[] = {"TRZ_ERROR",    "TRZ_INFO",       "TRZ_PRIVATE", "TRZ_ENTRYEXIT",
                                  "TRZ_PROFILE",  "TRZ_UNITTEST",   "TRZ_WARNING", "TRZ_FAILURE",
                                  "TRZ_STARTEND", "TRZ_LOADUNLOAD", "TRZ_NOISE",   "TRZ_METRICS"};
// Every point writes its record with this class type; the first field, the
// message number, names the point within its component.
const unsigned kEventType = 0xFF;

// The text is 38 characters long: 32 hex digits, four dashes and two braces. With its terminator
// it fits the buffer.
std::string GuidText(const Guid& g) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Puts text in double quotes and sets a backslash before each quote or backslash inside, so that
// a"b is written as "a\"b". Other characters pass unchanged.
std::string Quoted(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    return out + "\"";
}

// WriteComponent declares the class under this name and WritePoint derives from it, so both have
// to take the name from here. Any component but Core gets the _Proxy name.
std::string ComponentClass(Component c) {
    return std::string(kProviderName) + (c == Component::Core ? "_Core" : "_Proxy");
}

// The conversions of a format's text, in order: 's', 'd', 'u', 'x' or 'X'.
std::string Conversions(const char* text) {
    // Only digits are skipped between the percent sign and the letter, so a width such as %08x is
    // understood but a length modifier would be taken for the conversion itself. For example, "%s:
    // %08x, 100%%" gives "sx".
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        while (*p >= '0' && *p <= '9') ++p;
        // A percent sign at the very end stops the scan here; otherwise the loop's ++p would step
        // past the terminator.
        if (*p == 0) break;
        if (*p != '%') out += *p;
    }
    return out;
}

void WriteProvider(FILE* f) {
    // The backslashes are escaped twice, once for C++ and once for MOF: the file holds MS\\0x409,
    // which MOF reads as MS\0x409.
    std::fprintf(f, "[Dynamic, Description(%s), Guid(\"%s\"), locale(\"MS\\\\0x409\")]\n",
                 Quoted(kProviderName).c_str(), GuidText(kControlGuid).c_str());
    std::fprintf(f, "class %s : EventTrace\n{\n", kProviderName);
    std::fprintf(f, "    [Description(\"Enable flags\"), ValueDescriptions{");
    const std::size_t flags = sizeof kFlagNames / sizeof kFlagNames[0];
    // The names are written three times and the values once, all by the same index, because MOF
    // pairs the entries of these lists by position.
    for (std::size_t i = 0; i < flags; ++i) std::fprintf(f, "%s\"%s\"", i ? ", " : "", kFlagNames[i]);
    std::fprintf(f, "}, DefineValues{");
    for (std::size_t i = 0; i < flags; ++i) std::fprintf(f, "%s\"%s\"", i ? ", " : "", kFlagNames[i]);
    std::fprintf(f, "}, Values{");
    for (std::size_t i = 0; i < flags; ++i) std::fprintf(f, "%s\"%s\"", i ? ", " : "", kFlagNames[i]);
    std::fprintf(f, "}, ValueMap{");
    for (std::size_t i = 0; i < flags; ++i) std::fprintf(f, "%s\"0x%08x\"", i ? ", " : "", 1u << i);
    std::fprintf(f, "}] uint32 Flags;\n};\n\n");
}

// Writes a class with no members of its own. It has to come before the component's points in the
// output, because their classes name it as their base.
void WriteComponent(FILE* f, Component c, const Guid& guid) {
    std::fprintf(
        f, "[Dynamic, Description(\"%s messages\"), Guid(\"%s\"), DisplayName(\"%s\"), locale(\"MS\\\\0x409\")]\n",
        ComponentName(c), GuidText(guid).c_str(), ComponentName(c));
    std::fprintf(f, "class %s : %s\n{\n};\n\n", ComponentClass(c).c_str(), kProviderName);
}

// Writes one point's class, or reports on stderr why the table entry is inconsistent and returns
// false. A mismatch found among the arguments leaves a half-written class behind, so the caller
// must discard the file after a false.
bool WritePoint(FILE* f, const MessageFormat& m) {
    const std::string conversions = Conversions(m.Text);
    // Equal counts are also what keeps conversions[i] in range in the loop over the arguments
    // below.
    if (conversions.size() != m.ArgCount) {
        std::fprintf(stderr, "make_trace_schema: %s %u: %zu conversions for %u arguments\n", ComponentName(m.Source),
                     m.Number, conversions.size(), m.ArgCount);
        return false;
    }
    std::fprintf(f,
                 "[Dynamic, Description(%s), DisplayName(\"%s %u %s\"), EventType(%u), EventTypeName(\"%s_%u\"), "
                 "locale(\"MS\\\\0x409\")]\n",
                 Quoted(m.Text).c_str(), ComponentName(m.Source), m.Number, ClassName(m.EventClass), kEventType,
                 ComponentName(m.Source), m.Number);
    std::fprintf(f, "class %s_%u : %s\n{\n", ComponentClass(m.Source).c_str(), m.Number,
                 ComponentClass(m.Source).c_str());
    std::fprintf(f, "    [WmiDataId(1), Description(\"message number %u\"), read] uint16 MessageNumber;\n", m.Number);
    for (unsigned i = 0; i < m.ArgCount; ++i) {
        const char conv = conversions[i];
        const bool isString = m.Args[i] == ArgKind::String;
        // Only string against number is checked. Among the numbers the conversion letter alone
        // picks the MOF type: d gives sint32, u gives uint32, and x or X gives uint32 shown in
        // hex.
        if (isString != (conv == 's')) {
            std::fprintf(stderr, "make_trace_schema: %s %u: argument %u does not match %%%c\n", ComponentName(m.Source),
                         m.Number, i + 1, conv);
            return false;
        }
        // The message number holds data id 1, so the argument at index i gets id i + 2 and the
        // name Arg(i + 1): the first argument is Arg1 with id 2.
        if (isString)
            std::fprintf(f,
                         "    [WmiDataId(%u), Description(\"argument %u\"), StringTermination(\"NullTerminated\"), "
                         "read] string Arg%u;\n",
                         i + 2, i + 1, i + 1);
        else if (conv == 'x' || conv == 'X')
            std::fprintf(f, "    [WmiDataId(%u), Description(\"argument %u\"), Format(\"x\"), read] uint32 Arg%u;\n",
                         i + 2, i + 1, i + 1);
        else
            std::fprintf(f, "    [WmiDataId(%u), Description(\"argument %u\"), read] %s Arg%u;\n", i + 2, i + 1,
                         conv == 'd' ? "sint32" : "uint32", i + 1);
    }
    std::fprintf(f, "};\n\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_trace_schema OUTPUT VERSION\n");
        return 2;
    }
    FILE* f = std::fopen(argv[1], "w");
    if (!f) {
        std::fprintf(stderr, "make_trace_schema: cannot write %s\n", argv[1]);
        return 1;
    }
    std::fprintf(f,
                 "// Event classes of the trace provider %s, orvan %s.\n"
                 "// Made at build time from the driver's message-format table.\n"
                 "// Register with: mofcomp orvan.mof\n\n",
                 kProviderName, argv[2]);
    // After both levels of escaping the namespace reads \\.\root\wmi.
    std::fprintf(f, "#pragma namespace(\"\\\\\\\\.\\\\root\\\\wmi\")\n#pragma classflags(\"forceupdate\")\n\n");
    WriteProvider(f);
    WriteComponent(f, Component::Core, kCoreMessageGuid);
    WriteComponent(f, Component::Proxy, kProxyMessageGuid);
    std::size_t count = 0;
    const MessageFormat* formats = MessageFormats(&count);
    bool ok = true;
    // WritePoint stands to the left of && so that it still runs after a failure, and one run
    // reports every inconsistent point.
    for (std::size_t i = 0; i < count; ++i) ok = WritePoint(f, formats[i]) && ok;
    // Closing flushes what is still buffered, so a write that fails only then also counts as a
    // failure.
    ok = std::fclose(f) == 0 && ok;
    // No incomplete schema is left behind for a later build step to pick up.
    if (!ok) std::remove(argv[1]);
    return ok ? 0 : 1;
}
