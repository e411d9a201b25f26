#include "scripted_session.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "driver/channel/reassembly.h"
#include "driver/core/entry_points.h"
#include "simulator/host_engine.h"
#include "simulator/scan_session.h"
#include "simulator/server_channel.h"
#include "protocol/twain_data.h"
#include "protocol/twain_message.h"
#include "twain/twain_values.h"
#include "support/proc_entries.h"
#include "support/sanitizers.h"

namespace orvan::test {

namespace {
using host::Bytes;
using Key = std::pair<std::uint32_t, std::uint32_t>;  // Subchannel, SeqNum
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kScanSub = 1, kPlainSub = 2;
constexpr std::uint32_t kGranted = 0xFF000F, kRefused = 0x800000;
constexpr std::uint32_t kServerWindow = 0x00010001;
// How long nothing may move, with every request that reached proxy
// management answered, before the run counts as ended: a session then waits
// for something the driver dropped before proxy management, as it may.
constexpr auto kSettled = std::chrono::seconds(1);
constexpr auto kDrained = std::chrono::milliseconds(100);
// Only there so that a lost answer ends the run with a report.
constexpr auto kGuard = std::chrono::seconds(40);

// What the driver's callbacks see; the readers may ask for access too.
struct Ledger {
    std::mutex lock;
    std::set<Key> delivered;
    std::map<Key, int> answers;
    std::deque<Key> awaitingDecision;  // in the order the host was asked
    // OnAccessRequest ignores its argument and takes this key as the request in question, which
    // holds only while the access request for a delivery comes before the next delivery.
    Key lastDelivered{0, 0};
    std::set<Key> refuse;
    std::string failures;
    // Takes the lock itself, and std::mutex is not recursive: code that already holds it must
    // append to failures directly, as Account does.
    void Fail(const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        failures += what + "; ";
    }
};
std::string KeyText(const Key& k) { return std::to_string(k.first) + "/" + std::to_string(k.second); }

Ledger* g_ledger = nullptr;
RequestSink g_sessions = nullptr;

// The key is entered before the request is passed on, or a quick answer would be reported as never
// delivered. The lock is dropped first, because an access request raised inside g_sessions would
// take it again on the same thread.
void RecordDelivery(std::uint8_t* request, std::uint32_t size) {
    {
        std::lock_guard<std::mutex> g(g_ledger->lock);
        const Key k{PayloadSubchannel(request), PayloadSeqNum(request)};
        g_ledger->delivered.insert(k);
        if (std::getenv("ORVAN_SWEEP_VERBOSE")) std::fprintf(stderr, "delivered %s\n", KeyText(k).c_str());
        g_ledger->lastDelivered = k;
    }
    g_sessions(request, size);
}

void OnAccessRequest(host::HostEngine&, std::uint32_t) {
    std::lock_guard<std::mutex> g(g_ledger->lock);
    g_ledger->awaitingDecision.push_back(g_ledger->lastDelivered);
    if (std::getenv("ORVAN_SWEEP_VERBOSE"))
        std::fprintf(stderr, "access asked for %s\n", KeyText(g_ledger->lastDelivered).c_str());
}

// Processes whose parent is this one: proxies not ended, or not reaped.
std::vector<int> ChildProcesses() {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    const int self = getpid();
    while (dirent* e = readdir(d)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        // A process that ended since readdir gives an empty line here and is passed over below for
        // want of a parenthesis.
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(f, line);
        // The command name stands in parentheses and may hold spaces and parentheses itself, so
        // only the last one ends it: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) out.push_back(pid);
    }
    closedir(d);
    return out;
}

// Waits up to a second for a count to come back: a joined thread or a
// reaped process may still be listed for a moment.
template <class F>
bool Settles(F&& settled) {
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (!settled()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Session 2: an open, two requests held at the gate before its proxy has
// registered (one granted, one refused), and once all three are answered,
// the close.
class PlainSession {
public:
    PlainSession(host::ServerChannel& server, Ledger& ledger) : server_(server), ledger_(ledger) {}
    void Start() {
        Send(host::BuildRequest(kPlainSub, 1, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, Bytes(4, 0)));
        Send(host::BuildRequest(kPlainSub, 2, DG_CONTROL, twain::DAT_STATUS, twain::MSG_GET));
        {
            // Key 2/3 is marked before the request goes out, so that no decision on it can be made
            // without the mark.
            std::lock_guard<std::mutex> g(ledger_.lock);
            ledger_.refuse.insert({kPlainSub, 3});
        }
        Send(host::BuildRequest(kPlainSub, 3, DG_CONTROL, twain::DAT_STATUS, twain::MSG_GET));
    }
    void OnAnswer(std::uint32_t seq) {
        // Refused requests count too: the close waits for three answers, whatever they say.
        if (seq <= 3) ++answered_;
        if (seq == 4) done_ = true;
    }
    bool ReadyToClose() const { return answered_ == 3 && !closeSent_; }
    void Close() {
        closeSent_ = true;
        Send(host::BuildRequest(kPlainSub, 4, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM));
    }
    bool Done() const { return done_; }

private:
    void Send(const Bytes& request) { server_.SendRequest(request); }
    host::ServerChannel& server_;
    Ledger& ledger_;
    int answered_ = 0;
    bool closeSent_ = false, done_ = false;
};

// Decide is not told which request it settles, so the decisions must go out in the order the host
// asked: with 2/2 and 2/3 waiting, kGranted goes first and kRefused second. The lock is released
// before Decide, since callbacks that come during the call need it.
void DecidePending(host::HostEngine& host, Ledger& ledger) {
    for (;;) {
        Key k;
        bool refuse;
        {
            std::lock_guard<std::mutex> g(ledger.lock);
            if (ledger.awaitingDecision.empty()) return;
            k = ledger.awaitingDecision.front();
            ledger.awaitingDecision.pop_front();
            refuse = ledger.refuse.count(k) != 0;
        }
        host.Decide(refuse ? kRefused : kGranted);
    }
}

// Every answer the server gets: whole, to a request that reached proxy
// management, and only once.
void Account(const host::ReceivedMessage& m, Ledger& ledger, SessionOutcome* out) {
    if (m.command != TWAIN_RESPONSE) return;
    if (m.payload.size() < PAYLOAD_HEAD_SIZE || PayloadLength(m.payload.data()) != m.payload.size()) {
        ledger.Fail("a malformed answer of " + std::to_string(m.payload.size()) + " bytes");
        return;
    }
    const Key k{PayloadSubchannel(m.payload.data()), PayloadSeqNum(m.payload.data())};
    if (std::getenv("ORVAN_SWEEP_VERBOSE") && m.payload.size() >= TWAIN_HEADER_SIZE)
        std::fprintf(stderr, "answer %s: %zu bytes, rc %u, cc %u\n", KeyText(k).c_str(), m.payload.size(),
                     PayloadReturnCode(m.payload.data()), LoadU16(&m.payload[twain::OFF_CONDITION_CODE]));
    std::lock_guard<std::mutex> g(ledger.lock);
    if (!ledger.delivered.count(k)) ledger.failures += "an answer to " + KeyText(k) + ", never delivered; ";
    if (++ledger.answers[k] == 2) ledger.failures += KeyText(k) + " answered twice; ";
    out->answered++;
}

void Converse(host::HostEngine& host, host::ServerChannel& server, Ledger& ledger, const SessionScript& script,
              SessionOutcome* out) {
    host::SessionEvents events;
    events.page = [out](const host::PageResult& p) { out->pageChecked = p.digestOk && p.contentOk; };
    host::ScanOptions options;
    options.paper = twain::TWSS_A5;
    options.dpi = 75;
    options.pixelType = twain::TWPT_BW;
    options.writeFiles = false;
    options.serverWindow = kServerWindow;
    host::ScanSession scan(kScanSub, options, server, events);
    PlainSession plain(server, ledger);
    scan.Start();
    plain.Start();
    auto moved = Clock::now();
    for (;;) {
        // With a failure armed for it, session 2 closes alone, so that the
        // failure meets the close and nothing else.
        if (plain.ReadyToClose() && (!script.failAtClose || scan.Done())) {
            if (script.failAtClose) platform::FaultFailNth(platform::Fault::Heap, script.failAtClose);
            plain.Close();
        }
        DecidePending(host, ledger);
        server.Poll();
        bool any = false;
        while (server.HasMessage()) {
            any = true;
            host::ReceivedMessage m = server.TakeMessage();
            Account(m, ledger, out);
            if (m.payload.size() < PAYLOAD_HEAD_SIZE) continue;
            const std::uint32_t sub = PayloadSubchannel(m.payload.data());
            if (sub == kScanSub)
                scan.OnMessage(std::move(m));
            else if (sub == kPlainSub && m.command == TWAIN_RESPONSE)
                plain.OnAnswer(PayloadSeqNum(m.payload.data()));
            DecidePending(host, ledger);
        }
        const auto now = Clock::now();
        if (any) {
            moved = now;
            continue;
        }
        bool allAnswered;
        {
            std::lock_guard<std::mutex> g(ledger.lock);
            allAnswered = ledger.awaitingDecision.empty() && ledger.answers.size() == ledger.delivered.size();
        }
        // Once both are done, a little longer: an answer that comes twice
        // comes soon after the first.
        if (scan.Done() && plain.Done() && now - moved > kDrained) break;
        if (allAnswered && now - moved > kSettled) break;
        if (now - moved > kGuard) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
}  // namespace

SessionOutcome RunScriptedSession(const SessionScript& script) {
    // The driver is this program's own: Load is looked up in it.
    static volatile auto keep = &Load;
    (void)keep;
    SessionOutcome out;
    Ledger ledger;
    g_ledger = &ledger;
    // The count includes the dot entries and the descriptor opendir itself holds. The later count
    // includes them as well, so they cancel out.
    const std::size_t fds = CountEntries("/proc/self/fd");
    const std::size_t tasks = CountEntries("/proc/self/task");
    {
        // The host lives in this block only, so that it is gone before anything left behind is
        // counted.
        host::HostConfig config;
        config.largestPacket = SWEEP_LARGEST_PACKET;
        config.windows[kServerWindow] = 0x00C0FFEE;
        host::HostEngine host(config);
        host.onAccessRequest = OnAccessRequest;
        std::string error;
        if (!host.LoadDriver("", &error)) {
            out.failures = "the driver did not load: " + error;
            return out;
        }
        out.opened = host.Open() == HOST_STATUS_OK;
        // DriverOpen wires the driver's modules; the ledger goes between.
        g_sessions = DriverReassembly().Deliver;
        // The old function must be saved first: RecordDelivery passes requests on through
        // g_sessions and would otherwise call itself without end.
        DriverReassembly().Deliver = RecordDelivery;
        if (out.opened) {
            // The channel's scope ends before host.Close, so it never outlasts the open driver. If
            // Bind fails, the conversation is skipped but the close still runs.
            host::ServerChannel server(host, 8000);
            host::Capabilities offered;
            out.bound = server.Bind(host::Capabilities{}, &offered);
            if (out.bound) Converse(host, server, ledger, script, &out);
        }
        // After a DriverOpen that failed too: what it did stays until the
        // close.
        if (host.Close() != HOST_STATUS_OK) ledger.Fail("DriverClose failed");
    }
    for (const Key& k : ledger.delivered)
        if (!ledger.answers.count(k)) ledger.Fail(KeyText(k) + " never answered");
    out.delivered = static_cast<std::uint32_t>(ledger.delivered.size());
    // Read after the close, so that what the close did is in the figures, and before FaultReset.
    for (unsigned k = 0; k < static_cast<unsigned>(platform::Fault::Count); ++k)
        out.seen[k] = platform::FaultSeen(static_cast<platform::Fault>(k));
    platform::FaultReset();

    if (CountEntries("/proc/self/fd") != fds)
        ledger.Fail(std::to_string(CountEntries("/proc/self/fd") - fds) + " descriptors left open");
    // The thread sanitizer starts a thread of its own in a forked child.
    if (!kThreadSanitizer && !Settles([&] { return CountEntries("/proc/self/task") == tasks; }))
        ledger.Fail("a thread left running");
    if (!Settles([] { return ChildProcesses().empty(); }))
        ledger.Fail("process " + std::to_string(ChildProcesses().front()) + " left behind");
#if defined(__SANITIZE_ADDRESS__)
    // The recoverable check returns nonzero on a leak instead of ending the process, so the leak
    // reaches the outcome with the other failures.
    if (__lsan_do_recoverable_leak_check() != 0) ledger.Fail("memory leaked");
#endif
    out.failures = ledger.failures;
    // The ledger is a local, so no driver callback may come after this point.
    g_ledger = nullptr;
    return out;
}

// The failures go last because they are free text with spaces in it, while a space ends each of
// the other values. The seen counts are therefore joined by commas: two counts of 3 and 0 become
// "seen=3,0".
std::string EncodeOutcome(const SessionOutcome& o) {
    std::string s = "opened=" + std::to_string(o.opened) + " bound=" + std::to_string(o.bound) +
                    " page=" + std::to_string(o.pageChecked) + " delivered=" + std::to_string(o.delivered) +
                    " answered=" + std::to_string(o.answered) + " seen=";
    for (unsigned k = 0; k < static_cast<unsigned>(platform::Fault::Count); ++k)
        s += std::to_string(o.seen[k]) + (k + 1 < static_cast<unsigned>(platform::Fault::Count) ? "," : "");
    return s + " failures=" + o.failures;
}

SessionOutcome DecodeOutcome(const std::string& line) {
    SessionOutcome o;
    auto field = [&](const char* name) -> std::string {
        const std::string key = std::string(" ") + name + "=";
        // A space is put before both the name and the line, so that a name matches only at the
        // start of a word, the first one included. The position is thus one too high for the line
        // itself: in "opened=1 bound=1" the key " bound=" is found at 9, and 9 + 7 - 1 = 15 is
        // where the value starts.
        const std::size_t at = (" " + line).find(key);
        // A missing name reads as empty text, which becomes false or 0. The empty report of a
        // child that crashed early therefore decodes without error, and its failures are empty
        // too; how the child ended must be looked at separately.
        if (at == std::string::npos) return {};
        const std::size_t from = at + key.size() - 1;
        const std::size_t to = std::strcmp(name, "failures") == 0 ? line.size() : line.find(' ', from);
        return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
    };
    o.opened = field("opened") == "1";
    o.bound = field("bound") == "1";
    o.pageChecked = field("page") == "1";
    o.delivered = static_cast<std::uint32_t>(std::strtoul(field("delivered").c_str(), nullptr, 10));
    o.answered = static_cast<std::uint32_t>(std::strtoul(field("answered").c_str(), nullptr, 10));
    std::istringstream seen(field("seen"));
    std::string n;
    // A list cut short leaves the remaining counts as they were, and extra values are ignored.
    for (unsigned k = 0; k < static_cast<unsigned>(platform::Fault::Count) && std::getline(seen, n, ','); ++k)
        o.seen[k] = static_cast<std::uint32_t>(std::strtoul(n.c_str(), nullptr, 10));
    o.failures = field("failures");
    return o;
}

}  // namespace orvan::test
