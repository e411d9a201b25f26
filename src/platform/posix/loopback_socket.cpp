// Loopback TCP for the simulator's bridge.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace orvan::platform {

namespace {

int Fd(OsHandle h) { return static_cast<int>(h) - 1; }
// Descriptor 0 travels as handle 1, so a valid descriptor never equals kNoHandle; Fd turns
// kNoHandle back into -1.
OsHandle Handle(int fd) { return static_cast<OsHandle>(fd + 1); }

bool WaitReadable(int fd, std::uint32_t timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, static_cast<int>(timeoutMs));
    } while (r < 0 && errno == EINTR);
    // A hang-up or socket error also makes poll return above 0, so the accept or recv that follows
    // is what reports it.
    return r > 0;
}

}  // namespace

OsHandle LoopbackListen(std::uint16_t port, std::uint16_t* bound) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoHandle;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    // getsockname overwrites a with the address really bound, so for port 0 a.sin_port then holds
    // the port the kernel picked.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return kNoHandle;
    }
    if (bound) *bound = ntohs(a.sin_port);
    return Handle(fd);
}

OsHandle LoopbackAccept(OsHandle listener, std::uint32_t timeoutMs) {
    if (!WaitReadable(Fd(listener), timeoutMs)) return kNoHandle;
    const int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return kNoHandle;
    int one = 1;
    // Small sends go out at once instead of being held back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Handle(fd);
}

bool LoopbackSend(OsHandle socket, const void* data, std::uint32_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; a SIGPIPE would by default end
        // the process. One send may take only part: of 1000 bytes with 600 taken, the loop sends
        // the last 400.
        const ssize_t w = send(Fd(socket), p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::uint32_t>(w);
    }
    return true;
}

int LoopbackReceive(OsHandle socket, void* buffer, std::uint32_t n, std::uint32_t timeoutMs) {
    if (!WaitReadable(Fd(socket), timeoutMs)) return 0;
    ssize_t r;
    do {
        r = recv(Fd(socket), buffer, n, 0);
    } while (r < 0 && errno == EINTR);
    // recv gives 0 when the peer has closed; that becomes -1 because 0 already means the wait ran
    // out.
    return r > 0 ? static_cast<int>(r) : -1;
}

void LoopbackClose(OsHandle socket) {
    if (socket != kNoHandle) close(Fd(socket));
}

}  // namespace orvan::platform
