/*
 * Loads the plug-in's library, gives it a table of channel procedures and plays the client that
 * calls it. During Load the plug-in calls Init or InitEx, which keeps its event procedure; Connect
 * then raises the events in which it must open the channel. Its writes wait in queue_ until Poll
 * hands them to the receiver, or Disconnect cancels them. The calls have to come in the order
 * Load, Connect, Send and Poll, Disconnect, Terminate. The static procedures find their object and
 * pass the work to DoInit, DoOpen and DoWrite, which the classic and extended interfaces share.
 */
#include "client_stand_in.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace orvan::rdptest {

using namespace rdp;

namespace {

// The classic interface's procedures carry no pointer: the stand-in being
// entered, then the one whose handles they name.
std::mutex g_lock;
std::vector<ClientStandIn*> g_clients;
ClientStandIn* g_entering = nullptr;
std::uint32_t g_nextOpenHandle = 0x51;

}  // namespace

ClientStandIn::ClientStandIn() {
    std::lock_guard<std::mutex> g(g_lock);
    openHandle_ = g_nextOpenHandle++;
    g_clients.push_back(this);
}

ClientStandIn::~ClientStandIn() {
    // Runs before g_lock is taken and while this object is still listed, because the plug-in may
    // answer the last events with Close, which takes g_lock and searches the list.
    if (initialized_ && !terminated_) Terminate();
    std::lock_guard<std::mutex> g(g_lock);
    g_clients.erase(std::remove(g_clients.begin(), g_clients.end(), this), g_clients.end());
}

std::string ClientStandIn::PluginPath() {
#if defined(_WIN32)
    return host::ProgramFolder() + "orvan-rdp.dll";
#else
    return host::ProgramFolder() + "liborvan-client.so";
#endif
}

// Keeps only the first breach, since later ones often follow from it. It takes lock_, so callers
// must not hold that mutex.
void ClientStandIn::Misuse(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    if (misuse_.empty()) misuse_ = what;
}

bool ClientStandIn::Load(const std::string& path, bool extended, std::string* error) {
    if (!library_.Open(path, error)) return false;
    extended_ = extended;
    std::int32_t ok = 0;
    inEntry_ = true;
    if (extended) {
        auto entry = reinterpret_cast<VirtualChannelEntryExProc>(library_.Symbol("VirtualChannelEntryEx"));
        if (!entry) {
            *error = "no VirtualChannelEntryEx";
            return false;
        }
        // The table lives on this stack frame, so the plug-in has to copy it before its entry
        // returns. Passing this as the second argument gives the plug-in the handle it hands back
        // to InitEx.
        ChannelEntryPointsEx ep{sizeof ep, VIRTUAL_CHANNEL_VERSION_WIN2000, InitEx, OpenEx, CloseEx, WriteEx};
        ok = entry(&ep, this);
    } else {
        auto entry = reinterpret_cast<VirtualChannelEntryProc>(library_.Symbol("VirtualChannelEntry"));
        if (!entry) {
            *error = "no VirtualChannelEntry";
            return false;
        }
        ChannelEntryPoints ep{sizeof ep, VIRTUAL_CHANNEL_VERSION_WIN2000, Init, Open, Close, Write};
        {
            // Released before the entry is called, because Init takes g_lock on this same thread
            // and would deadlock.
            std::lock_guard<std::mutex> g(g_lock);
            g_entering = this;
        }
        ok = entry(&ep);
        std::lock_guard<std::mutex> g(g_lock);
        g_entering = nullptr;
    }
    inEntry_ = false;
    if (!ok) {
        *error = "the entry returned FALSE";
        return false;
    }
    // An entry can return TRUE without a successful Init, so its result alone does not prove that
    // a channel was declared.
    if (!initialized_) {
        *error = "the entry declared no channel";
        return false;
    }
    return true;
}

std::uint32_t ClientStandIn::DoInit(ChannelDef* channels, std::int32_t count) {
    // The comma expression records the breach and then returns the code after it.
    if (!inEntry_) return Misuse("VirtualChannelInit outside VirtualChannelEntry"), 15;  // NOT_IN_VIRTUALCHANNELENTRY
    if (count != 1 || !channels || std::memcmp(channels[0].name, CHANNEL_NAME, sizeof CHANNEL_NAME) != 0)
        return Misuse("a channel other than \"QELTWN \" declared"), CHANNEL_RC_UNKNOWN_CHANNEL_NAME;
    options_ = channels[0].options;
    initialized_ = true;
    return CHANNEL_RC_OK;
}

// Opening before the connection counts as misuse, while a wrong name or a null handle pointer only
// gets an error code.
std::uint32_t ClientStandIn::DoOpen(std::uint32_t* openHandle, const char* name) {
    if (!connected_) return Misuse("VirtualChannelOpen before CONNECTED"), CHANNEL_RC_NOT_CONNECTED;
    if (!name || std::strcmp(name, CHANNEL_NAME) != 0) return CHANNEL_RC_UNKNOWN_CHANNEL_NAME;
    if (!openHandle) return CHANNEL_RC_BAD_CHANNEL_HANDLE;
    *openHandle = openHandle_;
    std::lock_guard<std::mutex> g(lock_);
    open_ = true;
    return CHANNEL_RC_OK;
}

// Only the pointer is queued, not the bytes, so the plug-in must keep the data alive until the
// completion or cancellation event returns its user value.
std::uint32_t ClientStandIn::DoWrite(std::uint32_t openHandle, void* data, std::uint32_t length, void* user) {
    if (openHandle != openHandle_) return CHANNEL_RC_BAD_CHANNEL_HANDLE;
    if (!data) return CHANNEL_RC_NULL_DATA;
    if (length == 0) return CHANNEL_RC_ZERO_LENGTH;
    std::lock_guard<std::mutex> g(lock_);
    // Tested under the same lock with which Disconnect clears connected_ and empties the queue, so
    // a racing write is either cancelled there or refused here, and none is lost.
    if (!connected_) return CHANNEL_RC_NOT_CONNECTED;
    if (!open_) return CHANNEL_RC_NOT_OPEN;
    queue_.push_back(PendingWrite{data, length, user});
    writes_++;
    largestWrite_ = std::max<std::uint64_t>(largestWrite_, length);
    return CHANNEL_RC_OK;
}

void ClientStandIn::InitEvent(std::uint32_t event, void* data, std::uint32_t length) {
    if (extended_)
        initProcEx_(userParam_, this, event, data, length);
    else
        initProc_(this, event, data, length);
}

// Called with no lock held, because the plug-in may write or close from inside the event.
void ClientStandIn::OpenEvent(std::uint32_t event, void* data, std::uint32_t length, std::uint32_t total,
                              std::uint32_t flags) {
    if (extended_)
        openProcEx_(userParam_, openHandle_, event, data, length, total, flags);
    else
        openProc_(openHandle_, event, data, length, total, flags);
}

void ClientStandIn::Connect(const char* serverName) {
    InitEvent(CHANNEL_EVENT_INITIALIZED, nullptr, 0);
    {
        std::lock_guard<std::mutex> g(lock_);
        // Has to be set before CONNECTED is raised, as DoOpen refuses until then.
        connected_ = true;
    }
    // The length includes the terminator: "server.example" has 14 characters and is sent as 15.
    InitEvent(CHANNEL_EVENT_CONNECTED, const_cast<char*>(serverName),
              static_cast<std::uint32_t>(std::strlen(serverName) + 1));
    // The open must happen inside the CONNECTED event; one made later is still recorded as a
    // breach.
    if (!open_) Misuse("the channel was not opened at CONNECTED");
}

void ClientStandIn::Disconnect() {
    std::deque<PendingWrite> cancelled;
    {
        std::lock_guard<std::mutex> g(lock_);
        connected_ = false;
        // Taking the whole queue under the lock lets the events below run without it. The count
        // includes writes whose channel is already closed, although these get no event.
        cancelled.swap(queue_);
        cancelled_ += cancelled.size();
    }
    // What was never sent comes back cancelled before DISCONNECTED.
    if (open_)
        for (const PendingWrite& w : cancelled) OpenEvent(CHANNEL_EVENT_WRITE_CANCELLED, w.user, w.length, w.length, 0);
    InitEvent(CHANNEL_EVENT_DISCONNECTED, nullptr, 0);
    if (open_) Misuse("the channel was left open at DISCONNECTED");
    // Writes after this are refused; none may come.
    if (pendingWrites() != 0) Misuse("a write after DISCONNECTED was taken");
}

void ClientStandIn::Terminate() {
    if (connected_) Disconnect();
    terminated_ = true;
    InitEvent(CHANNEL_EVENT_TERMINATED, nullptr, 0);
    library_.Close();
}

void ClientStandIn::Send(const host::Bytes& message) {
    if (!open_) return;
    const auto total = static_cast<std::uint32_t>(message.size());
    // With chunks of 1600, a message of 4000 bytes goes as 1600 with FIRST, 1600 with neither flag
    // and 800 with LAST, each giving 4000 as the total. A message of up to 1600 carries both
    // flags, and an empty one raises no event.
    for (std::uint32_t at = 0; at < total; at += CHANNEL_CHUNK_LENGTH) {
        const std::uint32_t n = std::min(CHANNEL_CHUNK_LENGTH, total - at);
        std::uint32_t flags = 0;
        if (at == 0) flags |= CHANNEL_FLAG_FIRST;
        if (at + n == total) flags |= CHANNEL_FLAG_LAST;
        // Each chunk a buffer of its own, gone once the event returns, as a
        // client's receive buffer is.
        std::vector<std::uint8_t> chunk(message.begin() + at, message.begin() + at + n);
        OpenEvent(CHANNEL_EVENT_DATA_RECEIVED, chunk.data(), n, total, flags);
    }
}

// Length, total and flags pass through unchecked, so a test can announce a total of 10 and deliver
// only 4 bytes.
void ClientStandIn::DeliverChunk(const std::uint8_t* data, std::uint32_t length, std::uint32_t total,
                                 std::uint32_t flags) {
    std::vector<std::uint8_t> chunk(data, data + length);
    OpenEvent(CHANNEL_EVENT_DATA_RECEIVED, chunk.data(), length, total, flags);
}

std::int32_t ClientStandIn::Poll(host::PacketReceiver& receiver) {
    std::deque<PendingWrite> done;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The swap frees the lock for the plug-in; writes it makes while these are being completed
        // wait for the next Poll.
        done.swap(queue_);
    }
    for (const PendingWrite& w : done) {
        // The receiver reads the data before the completion event, after which the plug-in may
        // free or reuse the buffer.
        receiver.Receive(static_cast<const std::uint8_t*>(w.data), w.length);
        OpenEvent(CHANNEL_EVENT_WRITE_COMPLETE, w.user, w.length, w.length, 0);
    }
    // A client's thread waits on its socket between packets.
    if (done.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 0;
}

std::size_t ClientStandIn::pendingWrites() {
    std::lock_guard<std::mutex> g(lock_);
    return queue_.size();
}

std::uint32_t ORVAN_VCAPI ClientStandIn::Init(void** initHandle, ChannelDef* channels, std::int32_t count,
                                              std::uint32_t, ChannelInitEventProc proc) {
    ClientStandIn* c;
    {
        std::lock_guard<std::mutex> g(g_lock);
        c = g_entering;
    }
    if (!c || !initHandle || !proc) return CHANNEL_RC_BAD_INIT_HANDLE;
    const std::uint32_t rc = c->DoInit(channels, count);
    if (rc == CHANNEL_RC_OK) {
        c->initProc_ = proc;
        *initHandle = c;
    }
    return rc;
}

std::uint32_t ORVAN_VCAPI ClientStandIn::Open(void* initHandle, std::uint32_t* openHandle, char* name,
                                              ChannelOpenEventProc proc) {
    auto* c = static_cast<ClientStandIn*>(initHandle);
    if (!c || !proc) return CHANNEL_RC_BAD_INIT_HANDLE;
    c->openProc_ = proc;
    return c->DoOpen(openHandle, name);
}

std::uint32_t ORVAN_VCAPI ClientStandIn::Close(std::uint32_t openHandle) {
    std::lock_guard<std::mutex> g(g_lock);
    for (ClientStandIn* c : g_clients)
        if (c->openHandle_ == openHandle && c->open_) {
            // The order is g_lock, then lock_; code that holds lock_ must not take g_lock, or the
            // two could deadlock.
            std::lock_guard<std::mutex> g2(c->lock_);
            c->open_ = false;
            return CHANNEL_RC_OK;
        }
    return CHANNEL_RC_BAD_CHANNEL_HANDLE;
}

std::uint32_t ORVAN_VCAPI ClientStandIn::Write(std::uint32_t openHandle, void* data, std::uint32_t length,
                                               void* user) {
    ClientStandIn* c = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (ClientStandIn* x : g_clients)
            if (x->openHandle_ == openHandle) c = x;
    }
    return c ? c->DoWrite(openHandle, data, length, user) : CHANNEL_RC_BAD_CHANNEL_HANDLE;
}

std::uint32_t ORVAN_VCAPI ClientStandIn::InitEx(void* userParam, void*, void* initHandle, ChannelDef* channels,
                                                std::int32_t count, std::uint32_t, ChannelInitEventExProc proc) {
    auto* c = static_cast<ClientStandIn*>(initHandle);
    if (!c || !proc) return CHANNEL_RC_BAD_INIT_HANDLE;
    const std::uint32_t rc = c->DoInit(channels, count);
    if (rc == CHANNEL_RC_OK) {
        c->initProcEx_ = proc;
        // Kept because each later event passes it back, which is how an extended plug-in finds its
        // own state.
        c->userParam_ = userParam;
    }
    return rc;
}

std::uint32_t ORVAN_VCAPI ClientStandIn::OpenEx(void* initHandle, std::uint32_t* openHandle, char* name,
                                                ChannelOpenEventExProc proc) {
    auto* c = static_cast<ClientStandIn*>(initHandle);
    if (!c || !proc) return CHANNEL_RC_BAD_INIT_HANDLE;
    c->openProcEx_ = proc;
    return c->DoOpen(openHandle, name);
}

std::uint32_t ORVAN_VCAPI ClientStandIn::CloseEx(void* initHandle, std::uint32_t openHandle) {
    auto* c = static_cast<ClientStandIn*>(initHandle);
    if (!c || openHandle != c->openHandle_ || !c->open_) return CHANNEL_RC_BAD_CHANNEL_HANDLE;
    std::lock_guard<std::mutex> g(c->lock_);
    c->open_ = false;
    return CHANNEL_RC_OK;
}

std::uint32_t ORVAN_VCAPI ClientStandIn::WriteEx(void* initHandle, std::uint32_t openHandle, void* data,
                                                 std::uint32_t length, void* user) {
    auto* c = static_cast<ClientStandIn*>(initHandle);
    return c ? c->DoWrite(openHandle, data, length, user) : CHANNEL_RC_BAD_INIT_HANDLE;
}

}  // namespace orvan::rdptest
