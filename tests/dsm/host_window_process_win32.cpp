// The host's window in a process of its own, for the dialog test: the
// source's dialog opens over it as over the remote-desktop client's window,
// which is another process's than the proxy's. Prints the window's handle,
// then keeps the window until its standard input ends.
#include <cstdint>
#include <cstdio>

#include "dsm_fixture.h"

int main() {
    orvan::dsmtest::HostWindow host;
    if (host.window == orvan::platform::kNoHandle) return 1;
    std::printf("%lu\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(host.window)));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
