/*
 * Carries channel packets both ways between one data source on a loopback TCP connection and the
 * RDP client. RelayDataSource runs a single thread's loop: it collects the bytes from the socket,
 * cuts them into length-prefixed frames for the peer, then polls the peer, which hands the
 * client's packets to a FrameWriter that frames them for the socket. The client is polled while
 * the data source is still awaited, too. The two share the RelayStats and the writer's failed
 * flag, which the loop reads after each poll.
 */
#include "bridge_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "protocol/byte_order.h"

namespace orvan::rdptest {

namespace {

constexpr std::uint32_t kLargestPacket = 0xFFFF;

class FrameWriter : public host::PacketReceiver {
public:
    FrameWriter(int fd, RelayStats* stats) : fd_(fd), stats_(stats) {}
    void Receive(const std::uint8_t* packet, std::uint32_t length) override {
        std::vector<std::uint8_t> frame(4 + length);
        StoreU32(frame.data(), length);
        std::copy(packet, packet + length, frame.begin() + 4);
        std::size_t at = 0;
        while (at < frame.size()) {
            // send may take only part of a frame, so it is repeated from where it stopped.
            // MSG_NOSIGNAL turns a closed connection into an error instead of a signal that would
            // end the process.
            const ssize_t n = send(fd_, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                failed = true;
                return;
            }
            at += static_cast<std::size_t>(n);
        }
        // Counted once the whole frame is out; the bytes leave out the 4 of the length.
        stats_->framesToDataSource++;
        stats_->bytesToDataSource += length;
    }
    bool failed = false;

private:
    int fd_;
    RelayStats* stats_;
};


}  // namespace

bool RelayDataSource(RdpPeer& peer, const std::string& portFile, std::uint32_t timeoutSeconds, RelayStats* stats,
                     std::string* error) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // No port is set, so bind picks a free one and getsockname tells which. The file is written
    // after listen, so whoever reads it can connect at once.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        !WritePortFile(portFile, ntohs(a.sin_port))) {
        if (listener >= 0) close(listener);
        *error = "cannot listen for the data source";
        return false;
    }
    // The client stays served while the data source starts.
    int fd = -1;
    // The wait is counted in rounds, 100 to a second, and the poll on the listener returns at
    // once, so the pace is that of peer.Poll.
    for (std::uint32_t waited = 0; fd < 0 && waited < timeoutSeconds * 100; ++waited) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) fd = accept(listener, nullptr, nullptr);
        // Nothing comes from the client before the data source binds.
        FrameWriter nowhere(-1, stats);
        if (peer.Poll(nowhere) < 0) break;
    }
    close(listener);
    if (fd < 0) {
        *error = "no data source came";
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FrameWriter toDataSource(fd, stats);
    std::vector<std::uint8_t> pending;
    std::uint8_t buffer[65536];
    bool ok = true;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;  // the data source is done
            pending.insert(pending.end(), buffer, buffer + n);
            std::size_t at = 0;
            // A read may end anywhere in a frame. "at" never passes the end of pending, so the
            // subtraction cannot wrap; an incomplete length or body stays for the next read.
            while (pending.size() - at >= 4) {
                const std::uint32_t length = LoadU32(pending.data() + at);
                if (length == 0 || length > kLargestPacket) {
                    *error = "a frame of " + std::to_string(length) + " bytes from the data source";
                    ok = false;
                    break;
                }
                if (pending.size() - at - 4 < length) break;
                peer.Send(host::Bytes(pending.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                      pending.begin() + static_cast<std::ptrdiff_t>(at + 4 + length)));
                stats->framesToClient++;
                at += 4 + length;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
            if (!ok) break;
        }
        if (peer.Poll(toDataSource) < 0) {
            *error = "the client left";
            ok = false;
            break;
        }
        // The data source left while being written to, which ends the relay normally, like a
        // closed read above.
        if (toDataSource.failed) break;
    }
    close(fd);
    return ok;
}

}  // namespace orvan::rdptest
