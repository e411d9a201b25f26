// orvan-sim: plays the host engine and the server side of a remote session
// against the real driver.
#include <cstdio>
#include <cstring>
#include <string>

#include "host_engine.h"

using namespace orvan;
using namespace orvan::host;

int main(int argc, char** argv) {
    std::string driver = HostEngine::DefaultDriverPath();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--driver") == 0 && i + 1 < argc) driver = argv[++i];
    }
    HostEngine host;
    std::string error;
    if (!host.LoadDriver(driver, &error)) {
        std::fprintf(stderr, "orvan-sim: cannot load the driver %s: %s\n", driver.c_str(), error.c_str());
        return 2;
    }
    std::printf("loaded  %s\n", driver.c_str());
    std::int32_t r = host.Open();
    std::printf("open    -> %d (channel %u, mask 0x%x)\n", r, host.config().channel, host.context().ChannelMask);
    if (r != 0) return 1;
    std::uint8_t info[48] = {};
    std::uint16_t len = sizeof info;
    r = host.Info(info, &len);
    std::printf("info    -> %d (module \"%s\", %u bytes)\n", r, reinterpret_cast<char*>(info + 19), len);
    std::uint32_t access = 0x7fffffff;
    r = host.Set(INFO_CLASS_ACCESS_DECISION, &access, 4);
    std::printf("set 22  -> %d (0x%08x)\n", r, access);
    std::uint32_t level = 0, got = 0;
    r = host.Query(INFO_CLASS_ACCESS_LEVEL, &level, 4, &got);
    std::printf("query 21-> %d (access level 0x%x, %u bytes)\n", r, level, got);
    r = host.Poll();
    std::printf("poll    -> %d\n", r);
    r = host.Close();
    std::printf("close   -> %d\n", r);
    return 0;
}
