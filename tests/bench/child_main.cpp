// The child of the ideal rows, a plain peer on its standard handles:
// "stream:<bytes>" writes that many bytes in one write, length first, padded
// and stamped as the proxy pads and stamps a resized answer; "echo:<bytes>" sends
// back every frame of that size it reads, until its input ends.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os.h"
#include "protocol/byte_order.h"
#include "protocol/twain_data.h"

using namespace orvan;
using twain::PadByte;

namespace {

int Stream(std::uint32_t size) {
    if (size < 8) return 2;
    std::vector<std::uint8_t> bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) bytes[i] = PadByte(i);
    StoreU32(&bytes[0], size);  // where a payload's head has its length
    const std::uint64_t now = platform::MonotonicMicros();
    StoreU32(&bytes[size - 8], static_cast<std::uint32_t>(now));
    StoreU32(&bytes[size - 4], static_cast<std::uint32_t>(now >> 32));
    return bench::RawWrite(platform::StdOutput(), bytes.data(), size) ? 0 : 1;
}

int Echo(std::uint32_t size) {
    std::vector<std::uint8_t> frame(size);
    for (;;) {
        std::uint32_t got = 0;
        while (got < size) {
            const std::int64_t r = bench::RawRead(platform::StdInput(), frame.data() + got, size - got);
            if (r <= 0) return 0;
            got += static_cast<std::uint32_t>(r);
        }
        if (!bench::RawWrite(platform::StdOutput(), frame.data(), size)) return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The mode is the whole command line: argv[0] on POSIX and on Windows.
    const char* mode = argc > 0 ? argv[argc - 1] : "";
    const char* colon = std::strchr(mode, ':');
    if (!colon) return 2;
    const auto size = static_cast<std::uint32_t>(std::strtoul(colon + 1, nullptr, 10));
    if (std::strncmp(mode, "stream:", 7) == 0) return Stream(size);
    if (std::strncmp(mode, "echo:", 5) == 0 && size > 0) return Echo(size);
    return 2;
}
