// Loopback TCP for the simulator's bridge (Winsock; only programs that call
// these link ws2_32).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/platform.h"

namespace orvan::platform {

namespace {

SOCKET Sock(OsHandle h) { return static_cast<SOCKET>(h); }

// The static's initializer runs WSAStartup once, even with several threads calling, and later
// calls get that first result, a failure included.
bool Started() {
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

bool WaitReadable(SOCKET s, std::uint32_t timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // 1500 ms becomes 1 s and 500000 us; a timeout of 0 only polls.
    timeval tv{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
    // Winsock ignores the first argument. A timeout (0) and an error (-1) both give false.
    return select(0, &set, nullptr, nullptr, &tv) > 0;
}

}  // namespace

OsHandle LoopbackListen(std::uint16_t port, std::uint16_t* bound) {
    if (!Started()) return kNoHandle;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoHandle;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int len = sizeof a;
    // With port 0 the system picks a free port at bind; getsockname then overwrites a with the
    // real address, from which bound is filled.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        closesocket(s);
        return kNoHandle;
    }
    if (bound) *bound = ntohs(a.sin_port);
    return static_cast<OsHandle>(s);
}

OsHandle LoopbackAccept(OsHandle listener, std::uint32_t timeoutMs) {
    if (!WaitReadable(Sock(listener), timeoutMs)) return kNoHandle;
    const SOCKET s = accept(Sock(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return kNoHandle;
    BOOL one = TRUE;
    // Without Nagle's delay, small writes leave at once instead of waiting for earlier ones to be
    // acknowledged.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return static_cast<OsHandle>(s);
}

bool LoopbackSend(OsHandle socket, const void* data, std::uint32_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        // send may take fewer bytes than asked, so the loop goes on from the first unsent one.
        const int w = send(Sock(socket), p, static_cast<int>(n), 0);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::uint32_t>(w);
    }
    return true;
}

int LoopbackReceive(OsHandle socket, void* buffer, std::uint32_t n, std::uint32_t timeoutMs) {
    if (!WaitReadable(Sock(socket), timeoutMs)) return 0;
    const int r = recv(Sock(socket), static_cast<char*>(buffer), static_cast<int>(n), 0);
    // recv gives 0 when the peer has closed; that becomes -1, because 0 already means that nothing
    // arrived in time.
    return r > 0 ? r : -1;
}

void LoopbackClose(OsHandle socket) {
    if (socket != kNoHandle) closesocket(Sock(socket));
}

}  // namespace orvan::platform
