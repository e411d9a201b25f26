// The tests' wtsapi32.dll: wine's has no virtual channels. It carries the
// channel "QELTWN " over loopback TCP to orvan-sim --bridge, on the port in
// ORVAN_DS_BRIDGE_PORT, and gives reads as a static channel does: each read
// one chunk of at most CHANNEL_CHUNK_LENGTH bytes behind a
// CHANNEL_PDU_HEADER. Frames on the socket: a u32 length and one packet.
// Only the tests' wine prefix loads it, by a DLL override; no product
// links or ships it.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG kChunk = 1600;  // CHANNEL_CHUNK_LENGTH
// Flag bits in the second header word. A packet that fits in one chunk carries both, 0x03; a
// middle chunk carries neither.
constexpr std::uint32_t kFirst = 0x01, kLast = 0x02;
// Bounds both directions: a longer write is refused, and a longer length read from the socket
// counts as a broken connection.
constexpr std::uint32_t kLargestPacket = 0xFFFF;

// The HANDLE callers hold is a pointer to this. Reads and writes have separate locks, so a read
// waiting for data does not hold up a write.
struct Channel {
    SOCKET socket = INVALID_SOCKET;
    CRITICAL_SECTION writeLock;
    CRITICAL_SECTION readLock;
    std::vector<std::uint8_t> frame;  // the packet being handed out in chunks
    // Equal to frame.size() when there is nothing left to hand out, as at the start (0 and 0); the
    // next read then needs a new packet.
    std::size_t handedOut = 0;
    // TCP keeps no packet boundaries, so one recv may bring part of a packet or several at once.
    std::vector<std::uint8_t> pending;  // bytes read past the current frame
};

// Winsock is started once per process, on the first call, and the outcome is remembered for later
// opens.
bool Started() {
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

Channel* Open(const char* name) {
    char port[16] = {};
    // The name must match exactly, trailing space included. Winsock is started only once the name
    // and the port variable are both there.
    if (!name || std::strcmp(name, "QELTWN ") != 0 ||
        GetEnvironmentVariableA("ORVAN_DS_BRIDGE_PORT", port, sizeof port) == 0 || !Started()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    BOOL one = TRUE;
    // Sends small packets at once instead of letting TCP hold them back to join with later ones.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    auto* c = new Channel;
    c->socket = s;
    InitializeCriticalSection(&c->writeLock);
    InitializeCriticalSection(&c->readLock);
    return c;
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Fills c->frame with the next whole packet; 1 got one, 0 none within the
// time, -1 the connection is gone.
int NextFrame(Channel* c, ULONG timeoutMs) {
    const DWORD until = GetTickCount() + timeoutMs;
    for (;;) {
        // Looks at the bytes already held before waiting on the socket, so a packet that came
        // along with the previous one is returned immediately.
        if (c->pending.size() >= 4) {
            const std::uint32_t n = GetU32(c->pending.data());
            // The bad length stays in pending, so later calls fail here too.
            if (n == 0 || n > kLargestPacket) return -1;
            // With n = 40 the packet is whole from 44 bytes on; at 43 the loop goes on to receive
            // more.
            if (c->pending.size() >= 4 + n) {
                c->frame.assign(c->pending.begin() + 4, c->pending.begin() + 4 + n);
                c->pending.erase(c->pending.begin(), c->pending.begin() + 4 + n);
                c->handedOut = 0;
                return 1;
            }
        }
        const DWORD now = GetTickCount();
        // The signed difference stays right when the tick count wraps to 0. Once the time is up
        // left is 0, and select still polls once, so a timeout of 0 picks up data that is already
        // there. INFINITE waits in rounds of a second.
        const DWORD left = timeoutMs == INFINITE ? 1000 : (static_cast<LONG>(until - now) > 0 ? until - now : 0);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(c->socket, &set);
        timeval tv{static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
        const int ready = select(0, &set, nullptr, nullptr, &tv);
        if (ready < 0) return -1;
        if (ready == 0) {
            if (timeoutMs == INFINITE) continue;
            return 0;
        }
        char buffer[16384];
        const int got = recv(c->socket, buffer, sizeof buffer, 0);
        // A closed far end makes select report the socket ready and recv return 0.
        if (got <= 0) return -1;
        c->pending.insert(c->pending.end(), buffer, buffer + got);
    }
}

}  // namespace

extern "C" {

__declspec(dllexport) HANDLE WINAPI WTSVirtualChannelOpen(HANDLE, DWORD, LPSTR name) { return Open(name); }

__declspec(dllexport) HANDLE WINAPI WTSVirtualChannelOpenEx(DWORD, LPSTR name, DWORD flags) {
    if (flags != 0) {  // dynamic channels are not what this carries
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Open(name);
}

// No other thread may still be reading or writing on h: its locks and memory go away here.
__declspec(dllexport) BOOL WINAPI WTSVirtualChannelClose(HANDLE h) {
    auto* c = static_cast<Channel*>(h);
    if (!c) return FALSE;
    closesocket(c->socket);
    DeleteCriticalSection(&c->writeLock);
    DeleteCriticalSection(&c->readLock);
    delete c;
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI WTSVirtualChannelWrite(HANDLE h, PCHAR buffer, ULONG length, PULONG written) {
    auto* c = static_cast<Channel*>(h);
    if (!c || !buffer || length == 0 || length > kLargestPacket) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<char> frame(4 + length);
    // Low byte first, as GetU32 reads it: 1600 goes out as 40 06 00 00 in hex.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (8 * i));
    std::memcpy(frame.data() + 4, buffer, length);
    // Held until the whole frame is out, since send may take only part of it and another writer's
    // bytes would land in between.
    EnterCriticalSection(&c->writeLock);
    std::size_t at = 0;
    bool ok = true;
    while (at < frame.size()) {
        const int w = send(c->socket, frame.data() + at, static_cast<int>(frame.size() - at), 0);
        if (w <= 0) {
            ok = false;
            break;
        }
        at += static_cast<std::size_t>(w);
    }
    LeaveCriticalSection(&c->writeLock);
    if (!ok) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    if (written) *written = length;
    return TRUE;
}

// Nothing within the time: TRUE with no bytes read.
__declspec(dllexport) BOOL WINAPI WTSVirtualChannelRead(HANDLE h, ULONG timeoutMs, PCHAR buffer, ULONG size,
                                                        PULONG read) {
    auto* c = static_cast<Channel*>(h);
    if (!c || !buffer || !read) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *read = 0;
    EnterCriticalSection(&c->readLock);
    BOOL result = TRUE;
    if (c->handedOut >= c->frame.size()) {
        const int got = NextFrame(c, timeoutMs);
        if (got < 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            result = FALSE;
        }
        // A timeout leaves result TRUE with *read at 0; a lost connection returns FALSE.
        if (got <= 0) {
            LeaveCriticalSection(&c->readLock);
            return result;
        }
    }
    const std::size_t left = c->frame.size() - c->handedOut;
    const ULONG piece = static_cast<ULONG>(left < kChunk ? left : kChunk);
    // Asks only for what this chunk needs, 48 bytes for a 40-byte packet. Nothing has been
    // consumed yet, so the caller can repeat the read with a larger buffer.
    if (size < 8 + piece) {
        LeaveCriticalSection(&c->readLock);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Every chunk's header gives the whole packet's length, not the chunk's. A 4000-byte packet
    // comes as reads of 1608, 1608 and 808 bytes with flags 1, 0 and 2, each saying 4000.
    const std::uint32_t total = static_cast<std::uint32_t>(c->frame.size());
    std::uint32_t flags = 0;
    if (c->handedOut == 0) flags |= kFirst;
    if (c->handedOut + piece == c->frame.size()) flags |= kLast;
    std::memcpy(buffer, &total, 4);
    std::memcpy(buffer + 4, &flags, 4);
    std::memcpy(buffer + 8, c->frame.data() + c->handedOut, piece);
    c->handedOut += piece;
    *read = 8 + piece;
    LeaveCriticalSection(&c->readLock);
    return TRUE;
}

// Both purges report success and drop nothing; bytes already received are still read afterwards.
__declspec(dllexport) BOOL WINAPI WTSVirtualChannelPurgeInput(HANDLE) { return TRUE; }
__declspec(dllexport) BOOL WINAPI WTSVirtualChannelPurgeOutput(HANDLE) { return TRUE; }

// Clears the outputs before failing, so a caller that ignores the result finds no data to use.
__declspec(dllexport) BOOL WINAPI WTSVirtualChannelQuery(HANDLE, int, PVOID* out, DWORD* size) {
    if (out) *out = nullptr;
    if (size) *size = 0;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

// Nothing to free, because the queries here hand out only null pointers.
__declspec(dllexport) void WINAPI WTSFreeMemory(PVOID) {}

// What other modules in a test process may import from wtsapi32.
__declspec(dllexport) BOOL WINAPI WTSRegisterSessionNotification(HWND, DWORD) { return TRUE; }
__declspec(dllexport) BOOL WINAPI WTSUnRegisterSessionNotification(HWND) { return TRUE; }
__declspec(dllexport) BOOL WINAPI WTSQuerySessionInformationA(HANDLE, DWORD, int, LPSTR* out, DWORD* size) {
    if (out) *out = nullptr;
    if (size) *size = 0;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
__declspec(dllexport) BOOL WINAPI WTSQuerySessionInformationW(HANDLE, DWORD, int, LPWSTR* out, DWORD* size) {
    if (out) *out = nullptr;
    if (size) *size = 0;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

}  // extern "C"
