// The project's version as the shipped binaries carry it, read back with
// tools that are not ours: the system's version API on Windows, readelf on
// Linux, and each program's --version.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "simulator/library_loader.h"
#include "packaging/support/run_program.h"
#include "version.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

std::string Bin(const char* name) { return orvan::testing::BinPath(name); }

// Keeps only the program's output; a command that fails shows up as a text that doesn't match.
std::string Output(const std::string& command) { return orvan::testing::RunProgram(command).out; }

struct VersionCase {
    const char* program;
    const char* expected;
};

class ProgramVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ProgramVersion, PrintsTheProjectVersion) {
    const VersionCase& c = GetParam();
    // The path is quoted in case its folder has spaces. The whole output is compared, so an extra
    // line or a missing newline fails too.
    EXPECT_EQ(Output("\"" + Bin(c.program) + "\" --version"), std::string(c.expected) + " " + ORVAN_VERSION + "\n");
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Programs, ProgramVersion,
                         ::testing::Values(VersionCase{"orvan-sim.exe", "orvan-sim"},
                                           VersionCase{"QelTwnPa.exe", "QelTwnPa.exe"}));

// The file is a std::string, unlike VersionCase's program, because it holds a path built at run
// time by Bin or Self.
struct ResourceCase {
    std::string file;
    const char* originalName;
    DWORD fileType;
};

// Looks only in the block 040904B0; a resource whose strings are under another language or code
// page gives an empty text, as a missing name does. The value found points into info, so it is
// copied out before info goes.
std::string StringValue(const std::vector<char>& info, const char* name) {
    char* value = nullptr;
    UINT length = 0;
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return {};
    // The length reported may count the terminator, which would make the comparison fail: 6
    // characters for "orvan" become 5. A length of 0 is tested first, so nothing before the value
    // is read.
    return std::string(value, length && value[length - 1] == 0 ? length - 1 : length);
}

class VersionResource : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(VersionResource, CarriesVersionNamesAndDescription) {
    const ResourceCase& c = GetParam();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(c.file.c_str(), &handle);
    // Size 0 means there is no version resource to read, or no such file, and the calls below
    // would have nothing to work on.
    ASSERT_GT(size, 0u) << c.file;
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(c.file.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedLength = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedLength));
    ASSERT_NE(fixed, nullptr);
    char numbers[64];
    // Each half packs two 16-bit numbers: 0x00010002 and 0x00030000 give "1.2.3". The fourth
    // number, the low word of the second half, is not compared.
    std::snprintf(numbers, sizeof numbers, "%u.%u.%u", unsigned{HIWORD(fixed->dwFileVersionMS)},
                  unsigned{LOWORD(fixed->dwFileVersionMS)}, unsigned{HIWORD(fixed->dwFileVersionLS)});
    EXPECT_STREQ(numbers, ORVAN_VERSION);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileType, c.fileType);

    EXPECT_EQ(StringValue(info, "FileVersion"), ORVAN_VERSION);
    EXPECT_EQ(StringValue(info, "ProductVersion"), ORVAN_VERSION);
    EXPECT_EQ(StringValue(info, "ProductName"), "orvan");
    EXPECT_EQ(StringValue(info, "OriginalFilename"), c.originalName);
    EXPECT_NE(StringValue(info, "FileDescription").find("orvan"), std::string::npos);
}

// A null module means the running program, so the test's own executable is checked like the
// shipped ones.
std::string Self() {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, sizeof path);
    return path;
}

INSTANTIATE_TEST_SUITE_P(Binaries, VersionResource,
                         ::testing::Values(ResourceCase{Bin("orvan.dll"), "orvan.dll", VFT_DLL},
                                           ResourceCase{Bin("QelTwnPa.exe"), "QelTwnPa.exe", VFT_APP},
                                           ResourceCase{Bin("orvan-sim.exe"), "orvan-sim.exe", VFT_APP},
                                           ResourceCase{Self(), "packaging_test_version_info.exe", VFT_APP}));

#else
INSTANTIATE_TEST_SUITE_P(Programs, ProgramVersion,
                         ::testing::Values(VersionCase{"orvan-sim", "orvan-sim"},
                                           VersionCase{"QelTwnPa.exe", "QelTwnPa.exe"}));

TEST(SharedObject, SonameCarriesTheMajorVersionAndTheFileNameStays) {
    const std::string dynamic = Output("readelf -d \"" + Bin("liborvan.so") + "\"");
    ASSERT_NE(dynamic.find("(SONAME)"), std::string::npos) << dynamic;
    // The brackets make the match exact: with major version 1, a soname ending in ".so.10" or
    // ".so.1.2" does not pass.
    EXPECT_NE(dynamic.find("Library soname: [liborvan.so." + std::to_string(ORVAN_VERSION_MAJOR) + "]"),
              std::string::npos)
        << dynamic;
}
#endif

}  // namespace
