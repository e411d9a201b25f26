/*
 * Carries the driver's channel over loopback TCP, one connection at a time. RunBridge listens,
 * publishes the port and passes each accepted socket to Serve, which alternates between polling
 * the driver and reading the socket. Packets from the driver reach Forwarder during host.Poll and
 * leave as length-prefixed frames; incoming bytes are gathered until a frame is whole and then
 * delivered to the driver. Access requests are only counted in the callback and granted from
 * Serve's loop.
 */
#include "bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace orvan::host {

namespace {

constexpr std::uint32_t ACCESS_GRANTED = 0xFF000F;
// A channel packet's length is 16 bits; anything longer is not a packet.
constexpr std::uint32_t kLargestFrame = 0xFFFF;

// Raised by OnAccess and drained by Serve, so a request that comes between connections waits for
// the next one.
std::uint32_t g_pendingAccess = 0;

bool ParentGone(const BridgeOptions& o) { return o.parentPid != 0 && !platform::ProcessIdRunning(o.parentPid); }
void OnAccess(HostEngine&, std::uint32_t) { ++g_pendingAccess; }

// Lowest byte first whatever the machine's own order: 300 travels as 2C 01 00 00.
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Each packet the driver writes, framed onto the connection (or held back
// by a fault).
class Forwarder : public PacketReceiver {
public:
    Forwarder(platform::OsHandle socket, const BridgeOptions& o) : socket_(socket), options_(o) {}
    void Receive(const std::uint8_t* packet, std::uint32_t length) override {
        ++seen_;
        // With muteAfter 3, packets 1 to 3 go out and later ones vanish, yet they still count in
        // seen_, so Serve's poll loop goes on noticing them.
        if (options_.muteAfter && seen_ > options_.muteAfter) return;
        std::vector<std::uint8_t> frame(4 + length);
        PutU32(frame.data(), length);
        std::memcpy(frame.data() + 4, packet, length);
        if (!platform::LoopbackSend(socket_, frame.data(), static_cast<std::uint32_t>(frame.size()))) broken_ = true;
        // Tested after the send: with dropAfter 3 the third packet still goes out, and then the
        // connection ends.
        if (options_.dropAfter && seen_ >= options_.dropAfter) broken_ = true;
    }
    bool broken() const { return broken_; }
    std::uint32_t seen() const { return seen_; }

private:
    platform::OsHandle socket_;
    // Held by reference, so the options must outlive the forwarder.
    const BridgeOptions& options_;
    std::uint32_t seen_ = 0;
    bool broken_ = false;
};

// Carries one connection until either end goes; the number of packets
// delivered to the driver.
std::uint64_t Serve(HostEngine& host, platform::OsHandle socket, const BridgeOptions& o) {
    Forwarder forward(socket, o);
    // The host now points at an object on this stack frame; it has to be unhooked before the
    // function returns.
    host.ReceiveWith(&forward);
    std::vector<std::uint8_t> in;
    std::uint8_t buffer[16384];
    std::uint64_t delivered = 0;
    for (;;) {
        while (g_pendingAccess > 0) {
            --g_pendingAccess;
            host.Decide(ACCESS_GRANTED);
        }
        // Poll while the driver hands packets over (at most 15 a poll).
        bool moved = false;
        // Ends at the first poll that brings no packet, and after 64 at the latest, so a busy
        // driver cannot keep the socket from being read.
        for (int i = 0; i < 64 && !forward.broken(); ++i) {
            const std::uint32_t before = forward.seen();
            host.Poll();
            if (forward.seen() == before) break;
            moved = true;
        }
        if (forward.broken() || ParentGone(o)) break;
        // No wait while packets are moving, a short one when idle; a negative result ends the
        // connection, while 0 just adds nothing.
        const int got = platform::LoopbackReceive(socket, buffer, sizeof buffer, moved ? 0 : 2);
        if (got < 0) break;
        // TCP keeps no frame borders: one read may bring part of a frame or several of them.
        in.insert(in.end(), buffer, buffer + got);
        std::size_t at = 0;
        bool bad = false;
        while (in.size() - at >= 4) {
            const std::uint32_t n = GetU32(in.data() + at);
            // The range 1 to 65535 also keeps the 16-bit cast below lossless.
            if (n == 0 || n > kLargestFrame) {
                bad = true;
                break;
            }
            // The frame is not whole yet; its length stays in the buffer and is read again after
            // the next receive.
            if (in.size() - at - 4 < n) break;
            host.Deliver(in.data() + at + 4, static_cast<std::uint16_t>(n));
            ++delivered;
            at += 4 + n;
        }
        // Frames handled in this round go in one erase, and the start of an unfinished one moves
        // to the front.
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
        if (bad) {
            std::fprintf(stderr, "orvan-sim: the bridge's peer sent a frame that is no channel packet; closed\n");
            break;
        }
    }
    host.ReceiveWith(nullptr);
    host.TakeWritten();
    return delivered;
}

}  // namespace

// Empty text means no fault and succeeds with the options unchanged.
bool ParseBridgeFault(const std::string& text, BridgeOptions* o) {
    if (text.empty()) return true;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = text.substr(0, colon);
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str() + colon + 1, &end, 10);
    // The number must run to the end of the text. "drop-after:" without digits parses as 0 and is
    // refused here.
    if (*end != 0 || n == 0 || n > 1000000) return false;
    if (kind == "mute-after") {
        o->muteAfter = static_cast<std::uint32_t>(n);
    } else if (kind == "drop-after") {
        o->dropAfter = static_cast<std::uint32_t>(n);
    } else {
        return false;
    }
    return true;
}

int RunBridge(HostEngine& host, const BridgeOptions& o) {
    std::uint16_t port = 0;
    const platform::OsHandle listener = platform::LoopbackListen(o.port, &port);
    if (listener == platform::kNoHandle) {
        std::fprintf(stderr, "orvan-sim: the bridge cannot listen on 127.0.0.1:%u\n", o.port);
        return 2;
    }
    if (!o.portFile.empty()) {
        // Written whole under another name, then renamed: a reader never sees half.
        const std::string part = o.portFile + ".part";
        FILE* f = std::fopen(part.c_str(), "w");
        if (!f || std::fprintf(f, "%u\n", port) < 0 || std::fclose(f) != 0 ||
            std::rename(part.c_str(), o.portFile.c_str()) != 0) {
            std::fprintf(stderr, "orvan-sim: cannot write the bridge's port to %s\n", o.portFile.c_str());
            platform::LoopbackClose(listener);
            return 2;
        }
    }
    if (!o.quiet) std::printf("bridge   listening on 127.0.0.1:%u\n", port);
    // Pushes the line out at once even when stdout is a pipe, where it would otherwise sit in the
    // buffer.
    std::fflush(stdout);
    host.onAccessRequest = OnAccess;
    std::uint32_t served = 0;
    while (o.connections == 0 || served < o.connections) {
        if (ParentGone(o)) {
            if (!o.quiet) std::printf("bridge   the process that started it has ended; ending\n");
            break;
        }
        // Keeps the driver moving while no connection is open.
        host.Poll();
        // The wait is bounded, so the parent check above runs again even if nobody connects.
        const platform::OsHandle socket = platform::LoopbackAccept(listener, 50);
        if (socket == platform::kNoHandle) continue;
        const std::uint64_t delivered = Serve(host, socket, o);
        platform::LoopbackClose(socket);
        ++served;
        if (!o.quiet) std::printf("bridge   connection %u closed after %llu packets in\n", served,
                                  static_cast<unsigned long long>(delivered));
        std::fflush(stdout);
    }
    platform::LoopbackClose(listener);
    return 0;
}

}  // namespace orvan::host
