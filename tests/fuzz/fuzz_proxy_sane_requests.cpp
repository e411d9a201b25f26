// Server requests through the proxy's session in process, with the SANE
// back-end over libsane's test backend (proxy_request_session.h has the
// session and its checks). The input's first two bytes choose how the
// test device behaves (mode and depth, a hand scanner's unknown height,
// the feeder, its picture, short reads, a failing sane_read, three passes,
// fuzzy parameters, lost pixels at the row's end); the rest is the session.
// Resolutions asked of it are kept at 12 dpi or below, so that a page is a
// few kilobytes.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/proxy_request_session.h"
#include "platform/platform.h"
#include "proxy/sources/sane_source.h"
#include "support/proc_entries.h"
#include "unit/sane_support.h"

using namespace orvan;
using namespace orvan::fuzz;

namespace {

constexpr std::int32_t kMaxDpi = 12;

// Resolutions set above kMaxDpi come down into 1..kMaxDpi.
void ClampResolution(std::vector<std::uint8_t>* m) {
    if (PayloadDAT(m->data()) != twain::DAT_CAPABILITY || PayloadMSG(m->data()) != MSG_SET) return;
    Capability c;
    const std::uint32_t rest = static_cast<std::uint32_t>(m->size() - DATA);
    if (ReadCapability(m->data() + DATA, rest, &c) != CapReadError::None) return;
    if (c.cap != ICAP_XRESOLUTION && c.cap != ICAP_YRESOLUTION) return;
    for (CapItem& i : c.items) {
        const bool fix = c.itemType == TWTY_FIX32;
        const std::int32_t whole = fix ? FixToWhole(i.number) : i.number;
        if (whole <= kMaxDpi) continue;
        const std::int32_t small = whole % kMaxDpi + 1;
        i.number = fix ? FixFromWhole(small) : small;
    }
    if (CapRecordSize(c) <= rest) WriteCapability(m->data() + DATA, c);
}

const char* const kModes[][2] = {{"Gray", "8"}, {"Color", "8"}, {"Gray", "1"}, {"Color", "16"}};
const char* const kPictures[] = {"Solid black", "Solid white", "Color pattern", "Grid"};
const char* const kReadReturns[] = {"SANE_STATUS_UNSUPPORTED", "SANE_STATUS_CANCELLED", "SANE_STATUS_DEVICE_BUSY",
                                    "SANE_STATUS_INVAL",       "SANE_STATUS_EOF",       "SANE_STATUS_JAMMED",
                                    "SANE_STATUS_NO_DOCS",     "SANE_STATUS_COVER_OPEN", "SANE_STATUS_IO_ERROR",
                                    "SANE_STATUS_NO_MEM",      "SANE_STATUS_ACCESS_DENIED"};

SaneOptionSettings DeviceOptions(std::uint8_t a, std::uint8_t b) {
    SaneOptionSettings o = {{"resolution", "10"}};
    o.push_back({"mode", kModes[a & 3][0]});
    o.push_back({"depth", kModes[a & 3][1]});
    if (a & 0x04) o.push_back({"hand-scanner", "yes"});
    if (a & 0x08) o.push_back({"source", "Automatic Document Feeder"});
    o.push_back({"test-picture", kPictures[(a >> 4) & 3]});
    if (a & 0x40) {
        o.push_back({"read-limit", "yes"});
        o.push_back({"read-limit-size", std::to_string(1 + b % 97)});
    }
    if (a & 0x80) o.push_back({"three-pass", "yes"});
    // Left out: three passes whose reads all end at once (SANE_STATUS_EOF).
    // The test backend then starts each pass's reader thread over the one
    // of the pass before, which never ended, and that thread reads a null
    // string inside libsane (seen as a SEGV in its own reader thread, one
    // run in two); the proxy's calls follow SANE's order of frames there.
    const std::size_t read = b & 0x0F;
    if (read < sizeof kReadReturns / sizeof kReadReturns[0] &&
        !((a & 0x80) && std::strcmp(kReadReturns[read], "SANE_STATUS_EOF") == 0))
        o.push_back({"read-return-value", kReadReturns[read]});
    if (b & 0x10) o.push_back({"fuzzy-parameters", "yes"});
    if (b & 0x20) o.push_back({"ppl-loss", "3"});
    if (b & 0x40) o.push_back({"non-blocking", "yes"});
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The test backend alone, from a folder of this process's own.
    static test::SaneConfig config;
    if (!config.Ok()) __builtin_trap();
    config.Use();
    test::KeepTestBackendLoaded();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    constexpr std::uint32_t kSubchannel = 9;
    const std::uint8_t a = in.U8(), b = in.U8();
    // Bounds well inside libFuzzer's timeout; the device answers in
    // milliseconds.
    sane::Limits limits;
    limits.callMs = 10'000;
    limits.stallMs = 2'000;
    limits.cancelMs = 5'000;
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::make_unique<SaneBackend>(DeviceOptions(a, b), limits));
    const std::size_t threads = test::CountEntries("/proc/self/task");
    {
        ProxySession session(kSubchannel, Behaviour{}, std::move(backends));
        RunSession(session, kSubchannel, in, ClampResolution, nullptr);
    }
    // libsane keeps state of its own (sanei_thread's record of the thread
    // it starts next, cleared by sane_init): a reader thread that outlived
    // sane_exit would meet the next input's sane_init. A joined thread may
    // stay listed for a moment.
    for (int waited = 0; test::CountEntries("/proc/self/task") > threads; ++waited) {
        if (waited == 2000) {
            std::fprintf(stderr, "a thread of the session outlived it\n");
            __builtin_trap();
        }
        platform::SleepMillis(1);
    }
    return 0;
}
