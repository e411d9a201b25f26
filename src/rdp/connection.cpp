/*
 * Ties one remote-desktop channel to the scanner driver. Client callbacks join incoming chunks and
 * queue whole messages; a worker thread, started on connecting, opens the driver, delivers the
 * queued packets and polls it, and the driver's output goes back through WritePacket. Access
 * questions are counted by the driver's callback and answered by the worker, from the setting or
 * from a prompt on a thread of its own. The queues, flags and write accounting shared by these
 * threads are guarded by lock_, which the worker releases while it runs the driver.
 */
#include "connection.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/library.h"
#include "plugin_entry.h"
#include "plugin_registry.h"

namespace orvan::rdp {

namespace {

// The worker's timer: at once while the driver sends, then the first wait
// for a while after the last movement (a proxy's answer is only found by
// polling, and one comes within milliseconds of a request), then waits that
// double while nothing moves, up to the longest.
constexpr std::uint64_t kFirstWaitMicros = 500;
// After the last movement this gives ten waits of 500 microseconds, then 1000, 2000, 4000, 8000
// and from there on 10000.
constexpr std::uint64_t kQuickForMicros = 5000;
constexpr std::uint64_t kLongestWaitMicros = 10000;
// Polls in one round before the worker looks at what came in.
constexpr int kPollsPerRound = 64;

// The server's name as the user may see it: letters, digits and ".-_:" only.
std::string ShownName(const void* data, std::uint32_t length) {
    std::string out;
    const char* p = static_cast<const char*>(data);
    // Stops at a zero byte or at length, whichever comes first, so the data needs no terminator.
    // The limit of 64 counts the characters kept, not those read.
    for (std::uint32_t i = 0; p && i < length && p[i] && out.size() < 64; ++i) {
        const char c = p[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_' || c == ':')
            out += c;
    }
    return out.empty() ? "the remote computer" : out;
}

const char* EventName(std::uint32_t event) {
    switch (event) {
    case CHANNEL_EVENT_INITIALIZED: return "initialized";
    case CHANNEL_EVENT_CONNECTED: return "connected";
    case CHANNEL_EVENT_V1_CONNECTED: return "connected to an old server";
    case CHANNEL_EVENT_DISCONNECTED: return "disconnected";
    case CHANNEL_EVENT_TERMINATED: return "terminated";
    default: return "an unknown event";
    }
}

}  // namespace

Connection::Connection(const ClientApi& api, std::uint32_t id)
    : api_(api), id_(id), host_(*this, kMaxWriteSize + 4, id, AccessRequestFromDriver) {}

// The order matters: Disconnected joins the worker, which runs code of the driver library, before
// that library is unloaded. The write buffers come from malloc and are owned here, whether in
// flight or spare.
Connection::~Connection() {
    Disconnected();
    host_.Unload();
    for (auto& w : inFlight_) std::free(w.first);
    for (void* b : spare_) std::free(b);
}

void Connection::Log(const std::string& line) { log_.Write("orvan-rdp " + std::to_string(id_), line); }

// The settings come first because they name the log file; their errors are therefore collected and
// written once the log is open. After a failure here the channel can still be opened, but
// Connected starts no worker and incoming messages are dropped.
bool Connection::Start() {
    const std::string folder = os::PluginFolder();
    std::vector<std::string> errors;
    settings_ = LoadPluginSettings(PluginSettingsPath(folder), &errors);
    log_.Open(PluginLogPath(settings_));
    Log("plug-in loaded; settings " + settings_.path + ", access " + AccessSettingName(settings_.access));
    for (const std::string& e : errors) Log(e);
    const std::string driver = settings_.driver.empty() ? folder + platform::DriverFileName() : settings_.driver;
    std::string error;
    loaded_ = host_.Load(driver, &error);
    if (!loaded_) {
        Log("cannot load the driver " + driver + ": " + error + "; the channel stays unused");
        return false;
    }
    Log("driver " + driver + " loaded");
    return true;
}

void Connection::OnInitEvent(std::uint32_t event, const void* data, std::uint32_t length) {
    switch (event) {
    case CHANNEL_EVENT_CONNECTED:
    case CHANNEL_EVENT_V1_CONNECTED: Connected(data, length); break;
    case CHANNEL_EVENT_DISCONNECTED: Disconnected(); break;
    default: break;
    }
    if (event != CHANNEL_EVENT_TERMINATED) Log(std::string("client: ") + EventName(event));
}

void Connection::Connected(const void* data, std::uint32_t length) {
    // A second connect without a disconnect ends the earlier one first: assigning a new thread to
    // worker_ while the old one is still joinable would end the process.
    if (channelOpen_) Disconnected();
    server_ = ShownName(data, length);
    // The entry points take the name as a plain char pointer, so they get a writable copy of the
    // constant.
    char name[sizeof CHANNEL_NAME];
    std::memcpy(name, CHANNEL_NAME, sizeof name);
    const std::uint32_t rc = api_.extended
                                 ? api_.ex.pVirtualChannelOpenEx(api_.initHandle, &openHandle_, name, OpenEventEx)
                                 : api_.classic.pVirtualChannelOpen(api_.initHandle, &openHandle_, name, OpenEvent);
    if (rc != CHANNEL_RC_OK) {
        Log("cannot open the channel \"QELTWN \" to " + server_ + " (error " + std::to_string(rc) + ")");
        return;
    }
    channelOpen_ = true;
    // The classic open callback receives the open handle and no user pointer, so the handle must
    // be registered to lead back to this object.
    RegisterOpenHandle(this);
    Log("channel open to " + server_);
    if (!loaded_) return;
    {
        // Leftovers of an earlier connection are cleared before the new worker exists, so it can't
        // take them for its own.
        std::lock_guard<std::mutex> g(lock_);
        stop_ = false;
        accepting_ = true;
        messages_.clear();
        decisions_.clear();
        asks_ = 0;
    }
    worker_ = std::thread([this] { Run(); });
}

// May be called again when nothing is open, as the destructor does: each half checks whether it
// has work. The worker is joined before the channel is closed, because it still writes through
// openHandle_ while it runs the driver.
void Connection::Disconnected() {
    if (worker_.joinable()) {
        {
            // Changed under the lock so that the worker can't test stop_, miss the change and then
            // sleep through the notification.
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
            accepting_ = false;
        }
        wake_.notify_all();
        worker_.join();
    }
    if (!channelOpen_) return;
    channelOpen_ = false;
    const std::uint32_t rc = api_.extended ? api_.ex.pVirtualChannelCloseEx(api_.initHandle, openHandle_)
                                           : api_.classic.pVirtualChannelClose(openHandle_);
    if (rc != CHANNEL_RC_OK) Log("closing the channel gave error " + std::to_string(rc));
    Log("channel closed");
}

// Called by the client. It only queues data and settles write accounting; calls into the driver
// are left to the worker.
void Connection::OnOpenEvent(std::uint32_t event, void* data, std::uint32_t length, std::uint32_t total,
                             std::uint32_t flags) {
    switch (event) {
    case CHANNEL_EVENT_DATA_RECEIVED: {
        std::string why;
        const ChunkJoiner::Result r = joiner_.Add(static_cast<const std::uint8_t*>(data), length, total, flags, &why);
        // The reason is looked at before the result, since a chunk can be accepted and still
        // report that it cut an earlier message short.
        if (!why.empty()) Log("from the server: " + why);
        if (r != ChunkJoiner::Result::Complete) return;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!accepting_) {
                // No driver to take it: nothing may pile up for a worker that is not there.
                if (ignored_++ == 0) Log("a message from the server with no driver open to take it (dropped)");
                // Releases the joined bytes now instead of holding them until another message
                // begins.
                joiner_.Take();
                return;
            }
            messages_.push_back(joiner_.Take());
        }
        wake_.notify_one();
        return;
    }
    case CHANNEL_EVENT_WRITE_COMPLETE:
    case CHANNEL_EVENT_WRITE_CANCELLED: {
        {
            std::lock_guard<std::mutex> g(lock_);
            // For the write events, data is the user pointer that WritePacket passed along, which
            // is the buffer itself.
            auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [data](const auto& w) { return w.first == data; });
            if (it == inFlight_.end()) return;  // not one of ours
            inFlightBytes_ -= it->second;
            inFlight_.erase(it);
            spare_.push_back(data);
            // The worker is woken only if a write was refused and the bytes in flight have since
            // fallen to half the window. Waking it at every completion would let it fill the
            // window again one packet at a time.
            if (!windowFull_ || inFlightBytes_ > kWriteWindowBytes / 2) return;
            windowFull_ = false;
            // Part of the worker's wait condition: without it the notification below would find
            // nothing changed and the worker would sleep on.
            written_ = true;
        }
        wake_.notify_one();
        return;
    }
    default: return;
    }
}

// Gathers the driver's segments into one buffer, which belongs to the client from the write until
// its completion event. A bad length is an error for good; a refused write leaves nothing queued
// here.
std::int32_t Connection::WritePacket(const Segment* segments, std::uint32_t count) {
    std::uint64_t length = 0;
    // Summed in 64 bits, as 32-bit counts could wrap: two segments of 0x80000000 bytes would add
    // up to 0.
    for (std::uint32_t i = 0; i < count; ++i) length += segments[i].ByteCount;
    if (length == 0 || length > kMaxWriteSize) return HOST_STATUS_BAD_INFO_REQUEST;
    std::uint8_t* buffer = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        // With nothing in flight a packet is let through whatever its size, or one larger than the
        // window could never be sent.
        if (!inFlight_.empty() && inFlightBytes_ + length > kWriteWindowBytes) {
            windowFull_ = true;
            return HOST_STATUS_WRITE_REFUSED;
        }
        if (!spare_.empty()) {
            buffer = static_cast<std::uint8_t*>(spare_.back());
            spare_.pop_back();
        }
    }
    // Allocated at the full size whatever the packet's length, so that a spare buffer fits each
    // later packet.
    if (!buffer) buffer = static_cast<std::uint8_t*>(std::malloc(kMaxWriteSize));
    if (!buffer) return HOST_STATUS_WRITE_REFUSED;
    {
        // Counted before the write: a client may complete it before the call returns.
        std::lock_guard<std::mutex> g(lock_);
        inFlight_.emplace_back(buffer, static_cast<std::uint32_t>(length));
        inFlightBytes_ += length;
    }
    std::uint32_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (segments[i].ByteCount) std::memcpy(buffer + at, segments[i].Data, segments[i].ByteCount);
        at += segments[i].ByteCount;
    }
    const auto n = static_cast<std::uint32_t>(length);
    const std::uint32_t rc = api_.extended
                                 ? api_.ex.pVirtualChannelWriteEx(api_.initHandle, openHandle_, buffer, n, buffer)
                                 : api_.classic.pVirtualChannelWrite(openHandle_, buffer, n, buffer);
    if (rc == CHANNEL_RC_OK) return HOST_STATUS_OK;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [buffer](const auto& w) { return w.first == buffer; });
        // The completion event has already moved the buffer to spare_. Adding it a second time
        // would give the same memory to two packets.
        if (it == inFlight_.end()) return HOST_STATUS_WRITE_REFUSED;  // completed after all
        inFlight_.erase(it);
        inFlightBytes_ -= length;
        spare_.push_back(buffer);
    }
    Log("the client refused a write of " + std::to_string(length) + " bytes (error " + std::to_string(rc) + ")");
    return HOST_STATUS_WRITE_REFUSED;
}

// Called while the worker runs the driver, so it only counts; Run passes the count to HandleAsks
// afterwards.
void Connection::OnAccessRequest() {
    std::lock_guard<std::mutex> g(lock_);
    asks_++;
}

void Connection::Wake() { wake_.notify_one(); }

void Connection::Run() {
    host_.SetClientWindow(os::ClientWindow());
    const std::int32_t status = host_.Open();
    // The thread stays until Disconnected stops it, but with accepting_ off and the queue emptied,
    // no messages pile up meanwhile.
    if (status != HOST_STATUS_OK) {
        Log("DriverOpen failed with status " + std::to_string(status) + "; the channel stays unused");
        std::unique_lock<std::mutex> lk(lock_);
        accepting_ = false;
        messages_.clear();
        wake_.wait(lk, [this] { return stop_; });
        return;
    }
    Log("driver open");
    decided_ = false;
    unanswered_ = 0;
    std::uint64_t wait = kFirstWaitMicros, idle = 0;
    std::deque<std::vector<std::uint8_t>> messages;
    std::deque<std::uint32_t> decisions;
    std::unique_lock<std::mutex> lk(lock_);
    while (!stop_) {
        // The local queues were emptied in the round before, so the swap takes everything waiting,
        // leaves empty queues behind and keeps the lock only briefly.
        messages.swap(messages_);
        decisions.swap(decisions_);
        const std::uint32_t asks = asks_;
        asks_ = 0;
        written_ = false;
        // The driver calls back into OnAccessRequest and WritePacket, which take lock_ themselves;
        // holding it here would deadlock.
        lk.unlock();

        bool moved = !messages.empty() || !decisions.empty();
        for (const auto& m : messages) {
            std::string why;
            if (!ForEachPacket(m.data(), m.size(), &why, [this](const std::uint8_t* p, std::uint16_t n) {
                    host_.Deliver(p, n);
                }))
                Log("from the server: " + why + " (dropped)");
        }
        messages.clear();
        for (std::uint32_t d : decisions) {
            decision_ = d;
            decided_ = true;
            // The prompt's thread queues its decision as almost its last step, so this join is
            // short. It must come before another thread is assigned to prompt_.
            if (prompt_.joinable()) prompt_.join();
            prompting_ = false;
        }
        decisions.clear();
        // Called even when asks is zero, because a decision taken in above may release requests
        // from earlier rounds.
        HandleAsks(asks);
        bool more = false;
        for (int i = 0; i < kPollsPerRound; ++i) {
            const std::int32_t r = host_.Poll();
            if (r != HOST_STATUS_OK) break;
            moved = true;
            // True only when the last of the 64 polls still gave something. The loop then skips
            // the wait but takes in new messages before polling on, so a busy driver can't hold up
            // the server's input.
            more = i + 1 == kPollsPerRound;
        }
        // The driver may have asked for access while it ran.
        lk.lock();
        if (asks_ > 0 || more) continue;
        idle = moved ? 0 : idle + wait;
        wait = idle < kQuickForMicros ? kFirstWaitMicros : std::min(wait * 2, kLongestWaitMicros);
        // A timeout is no error: it leads to the next round of polls.
        wake_.wait_for(lk, std::chrono::microseconds(wait), [this] {
            return stop_ || !messages_.empty() || !decisions_.empty() || asks_ > 0 || written_;
        });
    }
    // Prompt needs lock_ to queue its decision, so joining it with the lock held would never end.
    // The dialog is cancelled first, as the join would otherwise wait for the user.
    lk.unlock();
    cancelPrompt_.store(true);
    if (prompt_.joinable()) prompt_.join();
    host_.Close();
    Log("driver closed");
}

// One answer a connection: the driver asks for every request the server
// sends, and the user is asked once.
void Connection::HandleAsks(std::uint32_t asks) {
    // Requests add up across rounds while the user is being asked. If three come during the
    // dialog, each call returns early, and the first call after the decision answers all three.
    unanswered_ += asks;
    if (unanswered_ == 0) return;
    if (!decided_) {
        switch (settings_.access) {
        case AccessSetting::Allow:
            Log(server_ + " asks for the scanners: allowed by the access setting");
            decision_ = ACCESS_GRANTED;
            break;
        case AccessSetting::Deny:
            Log(server_ + " asks for the scanners: denied by the access setting");
            decision_ = ACCESS_DENIED;
            break;
        case AccessSetting::Ask:
            if (prompting_) return;
            prompting_ = true;
            cancelPrompt_.store(false);
            prompt_ = std::thread([this] { Prompt(); });
            return;
        }
        decided_ = true;
    }
    for (; unanswered_ > 0; --unanswered_) host_.Decide(decision_);
}

// Runs on its own thread so that the worker goes on serving the driver while the dialog is up. The
// answer is denial unless the user allows it, and it reaches the driver only through decisions_
// and the worker.
void Connection::Prompt() {
    const std::string question =
        server_ + " asks to use the scanners of this computer. Allow it?";
    std::string how;
    const os::Answer a = os::AskUser(question, os::ClientWindow(), cancelPrompt_, &how);
    std::uint32_t decision = ACCESS_DENIED;
    if (a == os::Answer::NoDialog)
        Log(server_ + " asks for the scanners: denied, as no one can be asked (" + how + ")");
    else if (a == os::Answer::Allow)
        Log(server_ + " asks for the scanners: allowed by the user (" + how + ")"), decision = ACCESS_GRANTED;
    else
        Log(server_ + " asks for the scanners: denied by the user (" + how + ")");
    {
        std::lock_guard<std::mutex> g(lock_);
        decisions_.push_back(decision);
    }
    Wake();
}

}  // namespace orvan::rdp
