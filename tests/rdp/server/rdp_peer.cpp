/*
 * Accepts a single RDP client over TLS and carries the messages of one static virtual channel to
 * and from it. Listen comes first; Accept then builds the FreeRDP peer, calls Run until FreeRDP
 * reports activation, and opens the channel. After that Poll moves the connection on through Run
 * and reads messages, while Send writes them. Nothing here starts a thread, so the connection
 * advances as these methods are called. They share PeerState, whose connected flag stops Run and
 * Send once a failed Run or a Drop has cleared it.
 */
#include "rdp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/freerdp.h>
#include <freerdp/peer.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace orvan::rdptest {

// FreeRDP allocates ContextSize bytes and hands them back as an rdpContext, so the casts to
// PeerContext hold only while base stays the first member.
struct PeerContext {
    rdpContext base;  // FreeRDP's context comes first
    HANDLE vcm;
    bool activated;
};

// The event is borrowed from the channel, so the destructor closes the channel but not the event.
// The buffer is reused, so bytes handed to a receiver are overwritten by the next message.
struct PeerState {
    freerdp_peer* peer = nullptr;
    HANDLE channel = nullptr;
    HANDLE channelEvent = nullptr;
    bool connected = false;
    std::vector<std::uint8_t> buffer;
};

namespace {

// The limit is tested before a message is read, so a poll can overshoot it by part of one message.
// With messages of 300,000 bytes, three make 900,000, still below 1,048,576, so a fourth is read
// and the poll ends at 1,200,000.
constexpr std::uint64_t kBytesPerPoll = 1u << 20;

BOOL ContextNew(freerdp_peer* peer, rdpContext* context) {
    auto* c = reinterpret_cast<PeerContext*>(context);
    // FreeRDP's WTS implementation takes the peer's context where the API has a server name, hence
    // the cast.
    c->vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(peer->context));
    c->activated = false;
    return c->vcm && c->vcm != INVALID_HANDLE_VALUE;
}

void ContextFree(freerdp_peer*, rdpContext* context) {
    auto* c = reinterpret_cast<PeerContext*>(context);
    if (c && c->vcm) WTSCloseServer(c->vcm);
}

BOOL PostConnect(freerdp_peer*) { return TRUE; }

// FreeRDP calls this from CheckFileDescriptor, so it runs inside Run, on the caller's thread, and
// Accept reads the flag without a lock.
BOOL Activate(freerdp_peer* peer) {
    reinterpret_cast<PeerContext*>(peer->context)->activated = true;
    return TRUE;
}

PeerContext* ContextOf(const PeerState& s) { return reinterpret_cast<PeerContext*>(s.peer->context); }

}  // namespace

bool WritePortFile(const std::string& path, std::uint16_t port) {
    const std::string partial = path + ".part";
    std::FILE* f = std::fopen(partial.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%u\n", port);
    // Closing flushes the text, so it has to come before the rename that makes the file visible
    // under its final name.
    std::fclose(f);
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

RdpPeer::RdpPeer() : state_(std::make_unique<PeerState>()) {
    // Routes WinPR's WTS calls to FreeRDP's implementation; ContextNew depends on it when it opens
    // the channel manager.
    WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
}

RdpPeer::~RdpPeer() {
    // The channel goes first, because freeing the context runs ContextFree, which closes the
    // manager the channel was opened on.
    if (state_->channel) WTSVirtualChannelClose(state_->channel);
    if (state_->peer) {
        if (state_->connected) state_->peer->Disconnect(state_->peer);
        freerdp_peer_context_free(state_->peer);
        freerdp_peer_free(state_->peer);
    }
    if (listener_ >= 0) close(listener_);
}

std::uint16_t RdpPeer::Listen(std::string* error) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname below overwrites the address with the one really
    // bound, from which the port is returned.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        *error = "cannot listen on 127.0.0.1";
        return 0;
    }
    return ntohs(a.sin_port);
}

// The timeout applies twice, first to the wait for a client and then afresh to the wait for
// activation, so a value of 10 allows about 20 seconds in all.
bool RdpPeer::Accept(const std::string& certificate, const std::string& key, std::uint32_t timeoutSeconds,
                     std::string* error) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeoutSeconds * 1000)) != 1) {
        *error = "no client came";
        return false;
    }
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) {
        *error = "accept failed";
        return false;
    }
    freerdp_peer* peer = freerdp_peer_new(fd);
    if (!peer) {
        close(fd);
        *error = "freerdp_peer_new failed";
        return false;
    }
    // Stored before the steps that can fail, so that the destructor frees the peer after an early
    // return.
    state_->peer = peer;
    peer->ContextSize = sizeof(PeerContext);
    peer->ContextNew = ContextNew;
    peer->ContextFree = ContextFree;
    if (!freerdp_peer_context_new(peer)) {
        *error = "the peer's context could not be made";
        return false;
    }
    rdpSettings* settings = peer->settings;
    freerdp_settings_set_string(settings, FreeRDP_CertificateFile, certificate.c_str());
    freerdp_settings_set_string(settings, FreeRDP_PrivateKeyFile, key.c_str());
    // With RDP security and NLA off, TLS is the only one of the three left to negotiate.
    freerdp_settings_set_bool(settings, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(settings, FreeRDP_TlsSecurity, TRUE);
    freerdp_settings_set_bool(settings, FreeRDP_NlaSecurity, FALSE);
    freerdp_settings_set_uint32(settings, FreeRDP_ColorDepth, 32);
    peer->PostConnect = PostConnect;
    peer->Activate = Activate;
    if (!peer->Initialize(peer)) {
        *error = "the peer could not be initialised";
        return false;
    }
    state_->connected = true;
    const std::uint64_t until = platform::MonotonicMicros() + std::uint64_t{timeoutSeconds} * 1000000u;
    while (platform::MonotonicMicros() < until) {
        if (!Run(20)) {
            *error = "the client left before it joined the channel \"QELTWN \"";
            return false;
        }
        PeerContext* c = ContextOf(*state_);
        // Clients join their static channels before activation, so a channel not joined by then is
        // reported as an error instead of being waited for.
        if (!c->activated) continue;
        if (!WTSVirtualChannelManagerIsChannelJoined(c->vcm, "QELTWN ")) {
            *error = "the client did not join the channel \"QELTWN \" (is the plug-in loaded?)";
            return false;
        }
        state_->channel = WTSVirtualChannelOpen(c->vcm, WTS_CURRENT_SESSION, const_cast<char*>("QELTWN "));
        if (!state_->channel) {
            *error = "WTSVirtualChannelOpen failed";
            return false;
        }
        void* buffer = nullptr;
        DWORD length = 0;
        if (WTSVirtualChannelQuery(state_->channel, WTSVirtualEventHandle, &buffer, &length) && buffer &&
            length == sizeof(HANDLE)) {
            // The query returns a buffer holding the handle's value, which is copied out before
            // the buffer is freed.
            state_->channelEvent = *static_cast<HANDLE*>(buffer);
        }
        WTSFreeMemory(buffer);
        return true;
    }
    *error = "the connection did not become active in time";
    return false;
}

std::string RdpPeer::ClientName() const {
    if (!state_->peer) return {};
    const char* name = freerdp_settings_get_string(state_->peer->settings, FreeRDP_ClientHostname);
    return name ? name : "";
}

bool RdpPeer::Run(std::uint32_t waitMs) {
    if (!state_->connected) return false;
    freerdp_peer* peer = state_->peer;
    HANDLE handles[32];
    // Asking for at most 30 of the 32 slots leaves room for the manager's event and the channel's
    // event.
    DWORD count = peer->GetEventHandles(peer, handles, 30);
    if (count == 0) return false;
    handles[count++] = WTSVirtualChannelManagerGetEventHandle(ContextOf(*state_)->vcm);
    if (state_->channelEvent) handles[count++] = state_->channelEvent;
    // The wait's result is not needed: both checks below run after a timeout too, and find out for
    // themselves what is ready.
    WaitForMultipleObjects(count, handles, FALSE, waitMs);
    if (!peer->CheckFileDescriptor(peer) || !WTSVirtualChannelManagerCheckFileDescriptor(ContextOf(*state_)->vcm)) {
        state_->connected = false;
        return false;
    }
    return true;
}

void RdpPeer::Send(const host::Bytes& packet) {
    if (!state_->channel || !state_->connected) return;
    ULONG written = 0;
    if (WTSVirtualChannelWrite(state_->channel, reinterpret_cast<PCHAR>(const_cast<std::uint8_t*>(packet.data())),
                               static_cast<ULONG>(packet.size()), &written))
        bytesOut_ += written;
    // Sent as the connection runs next; a burst of requests goes at once.
    WTSVirtualChannelManagerCheckFileDescriptor(ContextOf(*state_)->vcm);
}

std::int32_t RdpPeer::Poll(host::PacketReceiver& receiver) {
    if (!Run(1)) return -1;
    if (!state_->channel) return 0;
    // A bounded share a poll, so that the server looks at its sessions
    // while a page streams in.
    std::uint64_t taken = 0;
    while (taken < kBytesPerPoll) {
        ULONG needed = 0;
        // A read with no buffer reports the next message's length and leaves it queued; zero means
        // that nothing is waiting.
        if (!WTSVirtualChannelRead(state_->channel, 0, nullptr, 0, &needed) || needed == 0) break;
        state_->buffer.resize(needed);
        ULONG got = 0;
        if (!WTSVirtualChannelRead(state_->channel, 0, reinterpret_cast<PCHAR>(state_->buffer.data()), needed, &got))
            break;
        bytesIn_ += got;
        taken += got;
        // One message, one driver packet: the plug-in writes each packet whole.
        receiver.Receive(state_->buffer.data(), got);
    }
    return 0;
}

void RdpPeer::Drop() {
    if (!state_->connected) return;
    // The socket shut down under the connection, as a broken network leaves it.
    shutdown(state_->peer->sockfd, SHUT_RDWR);
    // Cleared here so that the next Run fails at once and the destructor skips Disconnect on the
    // dead socket.
    state_->connected = false;
}

bool RdpPeer::Connected() const { return state_->connected; }

}  // namespace orvan::rdptest
