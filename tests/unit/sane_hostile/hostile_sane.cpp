// A libsane that misbehaves as a broken or hostile device (or a network
// scanner's backend relaying what the network says) may: sizes that wrap 32
// bits, an option that claims 2 GiB, reads that give nothing forever, a
// page that never ends, calls that never come back. The SANE layer loads
// it in place of libsane.so.1 (tests/unit/test_sane_hostile.cpp); the test
// picks the behaviour with hostile_sane_mode and lets hung calls go with
// hostile_sane_release. No real backend can be made to do these.
#include <sane/sane.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

enum Mode {
    kGood = 0,         // a 10 x 5 gray page
    kWideRows = 1,     // 1,431,655,766 pixels of 24 bits in rows of 4 bytes
    kHugeOption = 2,   // option 1 claims a value of 2 GiB
    kEmptyReads = 3,   // sane_read answers GOOD with no bytes, forever
    kEndlessPage = 4,  // lines -1, and rows that never end
    kHangStart = 5,    // sane_start never comes back
    kHangRead = 6,     // sane_read and sane_cancel never come back
    kHangControl = 7,  // sane_control_option never comes back
};

std::atomic<int> g_mode{kGood};
std::atomic<unsigned long long> g_bytesRead{0};  // all that sane_read gave
std::mutex g_lock;
std::condition_variable g_wake;
bool g_released = false;

void Hang() {
    std::unique_lock<std::mutex> lock(g_lock);
    g_wake.wait(lock, [] { return g_released; });
}

SANE_Option_Descriptor g_count{
    "",       "", "", SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE,
    {nullptr}};
SANE_Option_Descriptor g_big{"big",
                             "Big",
                             "a value that claims 2 GiB",
                             SANE_TYPE_INT,
                             SANE_UNIT_NONE,
                             0x7FFFFFF0,
                             SANE_CAP_SOFT_DETECT | SANE_CAP_SOFT_SELECT,
                             SANE_CONSTRAINT_NONE,
                             {nullptr}};
SANE_Option_Descriptor g_small{"small",
                               "Small",
                               "an ordinary value",
                               SANE_TYPE_INT,
                               SANE_UNIT_NONE,
                               sizeof(SANE_Word),
                               SANE_CAP_SOFT_DETECT | SANE_CAP_SOFT_SELECT,
                               SANE_CONSTRAINT_NONE,
                               {nullptr}};
SANE_Device g_device{"hostile:0", "Hostile", "device", "virtual device"};
const SANE_Device* g_list[] = {&g_device, nullptr};
int g_handle = 0;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void hostile_sane_mode(int mode) { g_mode.store(mode); }

__attribute__((visibility("default"))) unsigned long long hostile_sane_bytes_read() { return g_bytesRead.load(); }

__attribute__((visibility("default"))) void hostile_sane_release() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_released = true;
    g_wake.notify_all();
}

__attribute__((visibility("default"))) SANE_Status sane_init(SANE_Int* version, SANE_Auth_Callback) {
    if (version) *version = SANE_VERSION_CODE(1, 0, 0);
    return SANE_STATUS_GOOD;
}
__attribute__((visibility("default"))) void sane_exit() {}
__attribute__((visibility("default"))) SANE_Status sane_get_devices(const SANE_Device*** list, SANE_Bool) {
    *list = g_list;
    return SANE_STATUS_GOOD;
}
__attribute__((visibility("default"))) SANE_Status sane_open(SANE_String_Const, SANE_Handle* handle) {
    *handle = &g_handle;
    return SANE_STATUS_GOOD;
}
__attribute__((visibility("default"))) void sane_close(SANE_Handle) {}
__attribute__((visibility("default"))) const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle,
                                                                                                SANE_Int n) {
    return n == 0 ? &g_count : n == 1 ? &g_big : n == 2 ? &g_small : nullptr;
}
__attribute__((visibility("default"))) SANE_Status sane_control_option(SANE_Handle, SANE_Int n, SANE_Action action,
                                                                       void* value, SANE_Int* info) {
    if (g_mode.load() == kHangControl) Hang();
    if (info) *info = 0;
    if (action != SANE_ACTION_GET_VALUE) return SANE_STATUS_GOOD;
    // The value is written as wide as the descriptor claims: a caller that
    // believed 2 GiB and allocated it would be written all over.
    if (n == 0) *static_cast<SANE_Word*>(value) = 3;
    if (n == 1) std::memset(value, 0x5A, std::size_t(g_big.size));
    if (n == 2) *static_cast<SANE_Word*>(value) = 7;
    return SANE_STATUS_GOOD;
}
__attribute__((visibility("default"))) SANE_Status sane_get_parameters(SANE_Handle, SANE_Parameters* p) {
    p->format = SANE_FRAME_GRAY;
    p->last_frame = SANE_TRUE;
    p->depth = 8;
    p->pixels_per_line = 10;
    p->bytes_per_line = 10;
    p->lines = 5;
    switch (g_mode.load()) {
    case kWideRows:
        p->format = SANE_FRAME_RGB;
        p->pixels_per_line = 1431655766;
        p->bytes_per_line = 4;
        break;
    case kEndlessPage: p->lines = -1; break;
    default: break;
    }
    return SANE_STATUS_GOOD;
}
__attribute__((visibility("default"))) SANE_Status sane_start(SANE_Handle) {
    if (g_mode.load() == kHangStart) Hang();
    return SANE_STATUS_GOOD;
}
__attribute__((visibility("default"))) SANE_Status sane_read(SANE_Handle, SANE_Byte* data, SANE_Int max,
                                                             SANE_Int* length) {
    *length = 0;
    switch (g_mode.load()) {
    case kEmptyReads: return SANE_STATUS_GOOD;
    case kHangRead: Hang(); return SANE_STATUS_CANCELLED;
    case kEndlessPage:
        std::memset(data, 0x80, std::size_t(max));
        *length = max;
        g_bytesRead.fetch_add(std::size_t(max));
        return SANE_STATUS_GOOD;
    default: break;
    }
    // One page of 10 x 5, then its end; the next read begins the next page.
    static int left = -1;
    if (left < 0) left = 50;
    if (left == 0) {
        left = -1;
        return SANE_STATUS_EOF;
    }
    const int n = max < left ? max : left;
    std::memset(data, 0x40, std::size_t(n));
    left -= n;
    *length = n;
    return SANE_STATUS_GOOD;
}
__attribute__((visibility("default"))) void sane_cancel(SANE_Handle) {
    if (g_mode.load() == kHangRead) Hang();
}
__attribute__((visibility("default"))) SANE_Status sane_set_io_mode(SANE_Handle, SANE_Bool) {
    return SANE_STATUS_UNSUPPORTED;
}
__attribute__((visibility("default"))) SANE_Status sane_get_select_fd(SANE_Handle, SANE_Int*) {
    return SANE_STATUS_UNSUPPORTED;
}
}
