// The channel "QELTWN " through the Remote Desktop Services API: the
// session's static virtual channel, read on a thread of its own. Each read
// is one chunk behind a CHANNEL_PDU_HEADER; the server end's joiner makes
// packets of them. Nothing else carries the data source's traffic.
#include <windows.h>
#include <wtsapi32.h>

#include <atomic>
#include <vector>

#include "server/ds/ds_log.h"
#include "server/ds/wts_channel.h"
#include "server/static_channel.h"
#include "platform/platform.h"

namespace orvan::ds {

namespace {

char kChannelName[] = "QELTWN ";
// A chunk is at most its packet: servers that negotiate chunks larger than
// the classic 1600 bytes still give no more than that.
constexpr ULONG kReadBuffer = server::CHANNEL_MAX_PACKET + server::CHANNEL_PDU_HEADER_SIZE;
// How long a read waits before it looks at whether it is to stop.
constexpr ULONG kReadSliceMs = 200;

class WtsChannel final : public ChannelTransport {
public:
    bool Open(PacketSink packet, ClosedSink closed, std::string* why) override {
        handle_ = WTSVirtualChannelOpenEx(WTS_CURRENT_SESSION, kChannelName, 0);
        if (!handle_) handle_ = WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, kChannelName);
        if (!handle_) {
            const DWORD e = GetLastError();
            *why = "the channel QELTWN could not be opened (error " + std::to_string(e) +
                   "): not a remote session, or the client has no orvan";
            return false;
        }
        packet_ = std::move(packet);
        closed_ = std::move(closed);
        stop_ = false;
        stopped_ = false;
        thread_ = platform::ThreadStart(&WtsChannel::ReadLoop, this);
        if (thread_ == platform::kNoHandle) {
            WTSVirtualChannelClose(handle_);
            handle_ = nullptr;
            *why = "no thread to read the channel";
            return false;
        }
        return true;
    }

    void Close() override {
        if (!handle_) return;
        stop_ = true;
        platform::ThreadWait(thread_);
        platform::ThreadClose(thread_);
        thread_ = platform::kNoHandle;
        WTSVirtualChannelClose(handle_);
        handle_ = nullptr;
    }

    bool WritePacket(const std::uint8_t* packet, std::uint32_t length) override {
        if (!handle_ || stopped_) return false;
        ULONG written = 0;
        // One write a packet: the client's host hands each write to the
        // driver as one packet.
        const BOOL ok = WTSVirtualChannelWrite(handle_, reinterpret_cast<PCHAR>(const_cast<std::uint8_t*>(packet)),
                                               length, &written);
        return ok && written == length;
    }

private:
    static std::uint32_t ReadLoop(void* arg) {
        static_cast<WtsChannel*>(arg)->Read();
        return 0;
    }

    void Read() {
        server::StaticChannelJoiner joiner(packet_);
        std::vector<std::uint8_t> buffer(kReadBuffer);
        while (!stop_) {
            ULONG got = 0;
            if (!WTSVirtualChannelRead(handle_, kReadSliceMs, reinterpret_cast<PCHAR>(buffer.data()), kReadBuffer, &got)) {
                const DWORD e = GetLastError();
                // Some servers report an empty wait as an error.
                if (e == ERROR_IO_INCOMPLETE || e == WAIT_TIMEOUT || e == ERROR_SEM_TIMEOUT) continue;
                DsLog("the channel closed (read error " + std::to_string(e) + ")");
                stopped_ = true;
                closed_();
                return;
            }
            if (got == 0) continue;
            if (!joiner.Read(buffer.data(), got)) DsLog("a chunk from the client that does not fit its packet was dropped");
        }
    }

    HANDLE handle_ = nullptr;
    platform::OsHandle thread_ = platform::kNoHandle;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stopped_{false};
    PacketSink packet_;
    ClosedSink closed_;
};

}  // namespace

ChannelTransport& WtsTransport() {
    static WtsChannel channel;
    return channel;
}

}  // namespace orvan::ds
