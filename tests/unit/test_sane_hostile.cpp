// The SANE layer against a libsane that misbehaves (sane_hostile/): rows
// whose size wraps 32 bits, an option that claims 2 GiB, reads that give
// nothing, a page without end, and calls that never come back. Every case
// ends in a status, within the layer's bounds; none may read or write past
// a buffer (ASan and UBSan run these as every unit test).
#include <gtest/gtest.h>

#ifndef _WIN32

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "proxy/sane/device_state.h"
#include "proxy/sane/sane_layer.h"

namespace orvan::refproxy::sane {
namespace {

// The modes of hostile_sane.cpp.
enum Mode { kGood = 0, kWideRows, kHugeOption, kEmptyReads, kEndlessPage, kHangStart, kHangRead, kHangControl };

constexpr char kCaseVariable[] = "ORVAN_HOSTILE_CASE";

std::string Beside(const char* name) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path(self, n > 0 ? std::size_t(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + name;
}

// The library the layer loads, also loaded here to steer it.
struct Hostile {
    void (*mode)(int) = nullptr;
    void (*release)() = nullptr;
    unsigned long long (*bytesRead)() = nullptr;
    bool Load() {
        void* lib = dlopen(Beside("libsane-hostile.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
        mode = reinterpret_cast<void (*)(int)>(dlsym(lib, "hostile_sane_mode"));
        release = reinterpret_cast<void (*)()>(dlsym(lib, "hostile_sane_release"));
        bytesRead = reinterpret_cast<unsigned long long (*)()>(dlsym(lib, "hostile_sane_bytes_read"));
        return mode && release && bytesRead;
    }
};

Limits ShortLimits() {
    Limits l;
    l.callMs = 300;
    l.stallMs = 150;
    l.cancelMs = 300;
    l.sliceMs = 50;
    l.maxPageBytes = 1 << 20;
    return l;
}

class SaneHostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::getenv(kCaseVariable)) return;  // a child runs its own case
        ASSERT_TRUE(hostile.Load()) << "libsane-hostile.so beside the test";
        layer = Layer::Start(Beside("libsane-hostile.so").c_str(), ShortLimits());
    }
    static void TearDownTestSuite() {
        if (layer) {
            EXPECT_TRUE(layer->Shutdown());
        }
        layer.reset();
    }
    void SetUp() override {
        if (std::getenv(kCaseVariable)) GTEST_SKIP() << "the child of CallsThatNeverComeBackWedgeTheLayer";
        ASSERT_TRUE(layer && layer->Available());
        hostile.mode(kGood);
        ASSERT_EQ(layer->Open("hostile:0", &device), Status::Good);
    }
    void TearDown() override {
        if (device) device->Cancel();
        device.reset();
        if (layer) {
            EXPECT_FALSE(layer->Wedged());
        }
    }

    // Reads until the page ends or fails; the bytes it gave.
    Status ReadAll(std::size_t* bytes) {
        std::vector<std::uint8_t> buffer(64 * 1024);
        *bytes = 0;
        for (;;) {
            std::size_t got = 0;
            const Status s = device->Read(buffer.data(), buffer.size(), &got);
            *bytes += got;
            if (s != Status::Good) return s;
        }
    }

    static inline Hostile hostile;
    static inline std::unique_ptr<Layer> layer;
    std::unique_ptr<Device> device;
};

TEST_F(SaneHostile, AnOrdinaryPageReadsWhole) {
    ImageParameters p;
    ASSERT_EQ(device->Start(&p), Status::Good);
    std::size_t bytes = 0;
    EXPECT_EQ(ReadAll(&bytes), Status::Eof);
    EXPECT_EQ(bytes, 50u);
}

// 1,431,655,766 pixels of 24 bits are 2 bytes in 32 bits: the row would be
// read into far too little room.
TEST_F(SaneHostile, RowsWhoseSizeWrapsAreRefusedAtTheStart) {
    hostile.mode(kWideRows);
    ImageParameters p;
    EXPECT_EQ(device->Start(&p), Status::TooLarge);
    EXPECT_EQ(device->GetParameters(&p), Status::TooLarge);
    EXPECT_EQ(ToTwain(Status::TooLarge).conditionCode, TWCC_LOWMEMORY);
}

TEST_F(SaneHostile, AnOptionThatClaimsTwoGiBIsNeitherReadNorSet) {
    OptionInfo big;
    ASSERT_TRUE(device->FindOption("big", &big));
    EXPECT_EQ(big.size, 0x7FFFFFF0);
    OptionValue v;
    EXPECT_EQ(device->Get("big", &v), Status::TooLarge);
    SetResult r;
    EXPECT_EQ(device->Set("big", OptionValue::Number(1), &r), Status::TooLarge);
    EXPECT_EQ(device->SetFromText("big", "1", &r), Status::TooLarge);
    // The device's other options are still there.
    ASSERT_EQ(device->Get("small", &v), Status::Good);
    EXPECT_EQ(v.numbers, std::vector<double>{7});
}

// sane_read answering GOOD with nothing, forever, as the net backend does
// once its daemon has gone: a stall after the bound, at little CPU.
TEST_F(SaneHostile, ReadsThatGiveNothingAreAStall) {
    hostile.mode(kEmptyReads);
    ImageParameters p;
    ASSERT_EQ(device->Start(&p), Status::Good);
    const auto from = std::chrono::steady_clock::now();
    const std::clock_t cpuFrom = std::clock();
    std::size_t bytes = 0;
    EXPECT_EQ(ReadAll(&bytes), Status::Stalled);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const double cpu = double(std::clock() - cpuFrom) / CLOCKS_PER_SEC;
    EXPECT_EQ(bytes, 0u);
    EXPECT_GE(wall, 0.14);
    EXPECT_LT(cpu, wall / 2) << "the empty reads spin";
}

// lines -1 and rows without end: refused once the page passes the limit.
TEST_F(SaneHostile, APageWithoutEndStopsAtTheLimit) {
    hostile.mode(kEndlessPage);
    ImageParameters p;
    ASSERT_EQ(device->Start(&p), Status::Good);
    EXPECT_EQ(p.lines, -1);
    std::size_t bytes = 0;
    EXPECT_EQ(ReadAll(&bytes), Status::TooLarge);
    EXPECT_LE(bytes, std::size_t{1} << 20);
    EXPECT_GT(bytes, std::size_t{1} << 19);
}

// The worker reads a page on after its start, but only so far ahead of
// what has been taken: an endless page (under a page limit far above it)
// is not read on into memory while nobody asks for it.
TEST_F(SaneHostile, ThePageIsReadAheadOnlyToItsBound) {
    device.reset();
    Limits roomy = ShortLimits();
    roomy.maxPageBytes = std::uint64_t{1} << 30;
    layer->SetLimits(roomy);
    ASSERT_EQ(layer->Open("hostile:0", &device), Status::Good);
    layer->SetLimits(ShortLimits());
    hostile.mode(kEndlessPage);
    const unsigned long long before = hostile.bytesRead();
    ImageParameters p;
    ASSERT_EQ(device->Start(&p), Status::Good);
    // One step past the bound at most, and what the page reader holds short
    // of a row (a sane_read of 32 KiB).
    const unsigned long long bound = ReadAhead::kAheadBytes + ReadAhead::kPumpChunk + (64u << 10);
    for (int i = 0; i < 500 && hostile.bytesRead() - before < ReadAhead::kAheadBytes; ++i) platform::SleepMillis(10);
    EXPECT_GE(hostile.bytesRead() - before, ReadAhead::kAheadBytes) << "nothing was read ahead";
    platform::SleepMillis(100);
    EXPECT_LE(hostile.bytesRead() - before, bound);
    // What is taken makes room: the reading goes on, as far again.
    std::vector<std::uint8_t> buffer(1 << 20);
    std::size_t taken = 0;
    while (taken < (std::size_t{3} << 20)) {
        std::size_t got = 0;
        ASSERT_EQ(device->Read(buffer.data(), buffer.size(), &got), Status::Good);
        EXPECT_EQ(got % 10, 0u) << "whole rows";
        taken += got;
    }
    for (int i = 0; i < 500 && hostile.bytesRead() - before < taken + ReadAhead::kAheadBytes; ++i)
        platform::SleepMillis(10);
    platform::SleepMillis(100);
    EXPECT_GE(hostile.bytesRead() - before, taken + ReadAhead::kAheadBytes / 2);
    EXPECT_LE(hostile.bytesRead() - before, taken + bound);
}

// Each call that never comes back in a process of its own: the layer is
// then wedged for good, and such a process ends by ProcessExitNow.
TEST(SaneHostileWedge, CallsThatNeverComeBackWedgeTheLayer) {
    if (std::getenv(kCaseVariable)) GTEST_SKIP() << "inside a child";
    const std::string self = Beside("unit_test_sane_hostile");
    for (int mode : {kHangControl, kHangStart, kHangRead}) {
        SCOPED_TRACE(mode);
        const std::string env = std::string(kCaseVariable) + "=" + std::to_string(mode);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            putenv(const_cast<char*>(env.c_str()));
            execl(self.c_str(), self.c_str(), "--gtest_filter=SaneHostileWedge.Child", nullptr);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's case failed (above)";
    }
}

TEST(SaneHostileWedge, Child) {
    const char* which = std::getenv(kCaseVariable);
    if (!which) GTEST_SKIP() << "run by CallsThatNeverComeBackWedgeTheLayer";
    const int mode = std::atoi(which);
    Hostile hostile;
    ASSERT_TRUE(hostile.Load());
    const Limits limits = ShortLimits();
    auto layer = Layer::Start(Beside("libsane-hostile.so").c_str(), limits);
    ASSERT_TRUE(layer->Available());
    hostile.mode(mode);
    const auto from = std::chrono::steady_clock::now();
    std::unique_ptr<Device> device;
    const Status open = layer->Open("hostile:0", &device);
    if (mode == kHangControl) {
        // Opening reads every descriptor and the option count.
        EXPECT_EQ(open, Status::TimedOut);
        EXPECT_EQ(device, nullptr);
    } else {
        ASSERT_EQ(open, Status::Good);
        ImageParameters p;
        const Status start = device->Start(&p);
        if (mode == kHangStart) {
            EXPECT_EQ(start, Status::TimedOut);
        } else {
            ASSERT_EQ(start, Status::Good);
            std::vector<std::uint8_t> buffer(1024);
            std::size_t got = 0;
            EXPECT_EQ(device->Read(buffer.data(), buffer.size(), &got), Status::Stalled);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(ToTwain(Status::TimedOut).conditionCode, TWCC_CHECKDEVICEONLINE);
    EXPECT_TRUE(layer->Wedged());
    // Nothing more is asked of libsane, and nothing waits.
    std::vector<DeviceInfo> devices;
    EXPECT_EQ(layer->Devices(&devices), Status::Hung);
    if (device) {
        OptionValue v;
        EXPECT_EQ(device->Get("small", &v), Status::Hung);
    }
    device.reset();
    EXPECT_FALSE(layer->Shutdown());
    // The life of a wedged proxy: out at once, no exit handlers, no unload.
    std::fflush(stdout);
    platform::ProcessExitNow(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace orvan::refproxy::sane

#endif  // _WIN32
