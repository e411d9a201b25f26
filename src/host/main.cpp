// orvan-sim: plays the host engine and the server side of a remote session
// against the real driver, and scans pages through it.
#include <sys/stat.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
// The Windows runtime spells these two with a leading underscore; the mapping lets main ask about
// stdout with the same call on both platforms.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "demo_options.h"
#include "host_engine.h"
#include "platform/platform.h"
#include "protocol/twain_message.h"
#include "scan_session.h"
#include "server_channel.h"
#include "trace_controller.h"
#include "twain_names.h"

using namespace orvan;
using namespace orvan::host;

namespace {

// EXIT_SETUP covers what stops a run before the bind: options, absent files, load and open. A
// failed bind already counts as EXIT_FAILED. After the scan loop a timeout outranks a failure, and
// a failure outranks a refusal.
enum Exit { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_SETUP = 2, EXIT_REFUSED = 3, EXIT_TIMEOUT = 4 };

const std::uint32_t ACCESS_GRANTED = 0xFF000F;
const std::uint32_t ACCESS_DENIED = 0x800000;

// Members are destroyed in reverse order, so the sessions go before the server, and the server
// before the host it was built on. Keep that order when adding fields.
struct Demo {
    DemoOptions options;
    std::unique_ptr<HostEngine> host;
    std::unique_ptr<ServerChannel> server;
    std::vector<std::unique_ptr<ScanSession>> sessions;
    SessionEvents events;
    // The gated requests in the order they reached the driver, for --ask.
    std::deque<std::string> gated;
    // pendingDecisions and gated grow together in OnAccessRequest and shrink together in Decide,
    // so each waiting decision has its label.
    std::uint32_t pendingDecisions = 0, decisionsGranted = 0, decisionsRefused = 0;
    // Set by the request event and copied by OnAccessRequest; the label fits only if the event
    // runs before the driver asks for access.
    std::string lastRequest;
    bool tty = false;
    // True while an unfinished progress line stands on the terminal. Read and written under
    // sayLock.
    bool progressShown = false;
    std::uint64_t startedAt = 0;

    std::mutex sayLock;  // trace events come on the driver's threads too

    // The hidden this counts as argument 1, so the format is argument 2 and the checked values
    // start at 3.
    void Say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Whole messages are printed under the lock, so lines from different threads do not mix. A
// progress line is first overwritten with 78 blanks, with a carriage return on either side, so the
// message starts at column one.
void Demo::Say(const char* fmt, ...) {
    if (options.quiet) return;
    std::lock_guard<std::mutex> g(sayLock);
    if (progressShown) {
        std::printf("\r%-78s\r", "");
        progressShown = false;
    }
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

// Picks the unit before rounding: 1023 gives "1023 B", 1536 gives "1.5 KiB", and 1048575 still
// gives "1024.0 KiB" because it is one byte short of the next unit.
std::string Size(std::uint64_t bytes) {
    char buf[32];
    if (bytes >= 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
    else if (bytes >= 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    return buf;
}

// True for anything stat can reach, a folder included.
bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Creates the last path component only, so its parent must exist. An existing folder makes the
// call fail too, and the ignored result lets the run go on.
void MakeFolder(const std::string& path) {
#if defined(_WIN32)
    _mkdir(path.c_str());
#else
    mkdir(path.c_str(), 0755);
#endif
}

// The host's access callback: remember; the decision is given from the loop.
Demo* g_demo = nullptr;
// The callback carries no context of its own, hence g_demo, which main sets before installing it.
void OnAccessRequest(HostEngine&, std::uint32_t) {
    g_demo->pendingDecisions++;
    g_demo->gated.push_back(g_demo->lastRequest);
}

// Only the first character counts: "yes" grants, while an empty line or a leading blank refuses.
// End of input refuses as well, so a run without a usable stdin does not hang here.
bool AskUser(const std::string& what) {
    std::printf("  allow %s? [y/n] ", what.c_str());
    std::fflush(stdout);
    char line[32];
    if (!std::fgets(line, sizeof line, stdin)) return false;
    return line[0] == 'y' || line[0] == 'Y';
}

// The count and the label are taken off before the host is told. If that call raises another
// access request, the callback adds to a consistent state and this same loop answers it.
void Decide(Demo& d) {
    while (d.pendingDecisions > 0) {
        d.pendingDecisions--;
        std::string what = d.gated.empty() ? "a request" : d.gated.front();
        if (!d.gated.empty()) d.gated.pop_front();
        // The prompt appears under Ask alone, through short-circuit evaluation; a policy other
        // than Grant or Ask refuses without a question.
        bool grant =
            d.options.access == AccessPolicy::Grant || (d.options.access == AccessPolicy::Ask && AskUser(what));
        if (grant)
            d.decisionsGranted++;
        else
            d.decisionsRefused++;
        d.host->Decide(grant ? ACCESS_GRANTED : ACCESS_DENIED);
    }
}

// Draws one line, for the first session with a large enough message under way, then returns. It
// takes sayLock itself and must not call Say while holding it: the mutex is not recursive, and Say
// would wipe the line.
void ShowProgress(Demo& d) {
    if (d.options.quiet || !d.tty) return;
    std::lock_guard<std::mutex> g(d.sayLock);
    for (auto& s : d.sessions) {
        std::uint32_t total = 0;
        std::uint64_t got = d.server->PartialBytes(s->subchannel(), &total);
        // Skipping small totals also keeps zero out of the divisions below.
        if (total < 256 * 1024 || got == 0) continue;
        const int width = 30;
        // The product is 64 bits wide. With 300 KiB of 1 MiB, 307200 * 30 / 1048576 gives 8 marks,
        // and the same sum with 100 gives 29%.
        int filled = static_cast<int>(got * width / total);
        char bar[width + 1];
        for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
        bar[width] = 0;
        std::printf("\r  [s%u] page  [%s] %3d%%  %s of %s   ", s->subchannel(), bar,
                    static_cast<int>(got * 100 / total), Size(got).c_str(), Size(total).c_str());
        std::fflush(stdout);
        d.progressShown = true;
        return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Demo d;
    g_demo = &d;
    std::string message;
    if (!ParseDemoOptions(argc, argv, &d.options, &message)) {
        std::fprintf(stderr, "%s", message.c_str());
        if (!message.empty() && message.back() != '\n') std::fputc('\n', stderr);
        // A message that begins with "usage:" ends the run with 0, any other with 2; both go to
        // stderr.
        return message.rfind("usage:", 0) == 0 ? EXIT_OK : EXIT_SETUP;
    }
    const DemoOptions& o = d.options;
    d.tty = isatty(fileno(stdout)) != 0;

    const std::string driver = o.driver.empty() ? HostEngine::DefaultDriverPath() : o.driver;
    // Checked for presence only; the path is not handed to the host engine.
    const std::string proxy = ProgramFolder() + "QelTwnPa.exe";
    if (!FileExists(driver)) {
        std::fprintf(stderr, "orvan-sim: the driver %s is not there; build it first (./run build)\n", driver.c_str());
        return EXIT_SETUP;
    }
    if (!FileExists(proxy)) {
        std::fprintf(stderr, "orvan-sim: the proxy %s is missing beside this program\n", proxy.c_str());
        return EXIT_SETUP;
    }
    HostConfig config;
    config.largestPacket = o.largestPacket;
    config.windowSwitch = 1;
    // Gives each session's server window its own local value. The offset i must match the one used
    // for so.serverWindow when the sessions are built below.
    for (std::uint32_t i = 0; i < o.sessions; ++i) config.windows[o.scan.serverWindow + i] = 0x00C0FFEE + i;
    // Comes before the driver is loaded and opened, so that a sink is already there for events
    // from opening. Without a controller the run continues untraced.
    if (o.trace) {
        if (!TraceControllerAvailable()) {
            std::fprintf(stderr,
                         "orvan-sim: --trace needs the in-process trace controller, which this platform "
                         "lacks; use the system's trace tools\n");
        } else {
            SetTraceSink([&d](const CapturedEvent& e) { d.Say("  trace    %s\n", DecodeEvent(e).c_str()); });
            // Level 12 is the least at which entry and exit points pass Test; at 9 they would be
            // dropped although their flag is set.
            TraceEnable(0x1 | 0x2 | 0x8, 12);  // errors, information, entry and exit
        }
    }
    d.host = std::make_unique<HostEngine>(config);
    d.host->onAccessRequest = OnAccessRequest;
    std::string error;
    if (!d.host->LoadDriver(driver, &error)) {
        std::fprintf(stderr, "orvan-sim: cannot load the driver %s: %s\n", driver.c_str(), error.c_str());
        return EXIT_SETUP;
    }
    d.Say("driver   %s\n", driver.c_str());
    std::int32_t status = d.host->Open();
    if (status != 0) {
        std::fprintf(stderr, "orvan-sim: DriverOpen failed with status %d\n", status);
        return EXIT_SETUP;
    }
    d.Say("open     channel %u, largest packet %u\n", config.channel, o.largestPacket);

    d.server = std::make_unique<ServerChannel>(*d.host, o.requestPiece);
    Capabilities offered;
    if (!d.server->Bind(Capabilities{}, &offered)) {
        std::fprintf(stderr, "orvan-sim: the driver gave no BIND_RESPONSE\n");
        // The driver is open from here on, so this early return has to close it.
        d.host->Close();
        return EXIT_FAILED;
    }
    d.Say("bind     offered cap1 %u, compression %u, cap3 %u, cap4 %u; committed\n", offered.cap1,
          offered.compressionLevel, offered.cap3, offered.cap4);

    if (o.scan.writeFiles) MakeFolder(o.scan.outDir);
    // The label is stored even in a quiet run, since Say drops only the output. These lambdas hold
    // d by reference, and d lives as long as main.
    d.events.request = [&d](std::uint32_t sub, std::uint32_t seq, const std::string& t, std::uint32_t bytes) {
        d.lastRequest = "session " + std::to_string(sub) + " to " + t;
        d.Say("  [s%u] -> %-56s seq %-3u %s\n", sub, t.c_str(), seq, Size(bytes).c_str());
    };
    d.events.answer = [&d](std::uint32_t sub, std::uint32_t, const std::string&, std::uint16_t rc, std::uint32_t bytes,
                           std::uint32_t packets, double ms) {
        d.Say("  [s%u] <- %-56s %s in %u packet%s, %.1f ms\n", sub, ReturnCodeName(rc).c_str(), Size(bytes).c_str(),
              packets, packets == 1 ? "" : "s", ms);
    };
    d.events.notify = [&d](std::uint32_t sub, const std::string& what, std::uint32_t) {
        d.Say("  [s%u] <- notification %s\n", sub, what.c_str());
    };
    d.events.page = [&d](const PageResult& p) {
        d.Say("  [s%u] page %u: %ux%u, %u bits, %s, %s%s%s\n", p.subchannel, p.page, p.width, p.height, p.bitsPerPixel,
              Size(p.bytes).c_str(), p.digestOk && p.contentOk ? "intact" : "DOES NOT MATCH",
              p.file.empty() ? "" : " -> ", p.file.c_str());
    };

    d.startedAt = platform::MonotonicMicros();
    // Each session gets its own subchannel, window and seed, all offset by i. Distinct subchannels
    // matter because the loop below routes messages by them.
    for (std::uint32_t i = 0; i < o.sessions; ++i) {
        ScanOptions so = o.scan;
        so.serverWindow = o.scan.serverWindow + i;
        so.seed = o.scan.seed + i;
        d.sessions.push_back(std::make_unique<ScanSession>(o.firstSubchannel + i, so, *d.server, d.events));
    }
    // Requests gated by one session's start are decided before the next session starts.
    for (auto& s : d.sessions) {
        s->Start();
        Decide(d);
    }

    int exitCode = EXIT_OK;
    std::uint64_t lastProgress = platform::MonotonicMicros();
    std::uint64_t lastBytes = 0;
    for (;;) {
        bool allDone = true;
        for (auto& s : d.sessions) allDone = allDone && s->Done();
        if (allDone) break;
        Decide(d);
        d.server->Poll();
        bool moved = false;
        while (d.server->HasMessage()) {
            ReceivedMessage m = d.server->TakeMessage();
            moved = true;
            // Too short a payload is dropped before PayloadSubchannel reads it, but it still
            // counts as activity because moved is already set.
            if (m.payload.size() < 20) continue;
            const std::uint32_t sub = PayloadSubchannel(m.payload.data());
            for (auto& s : d.sessions)
                if (s->subchannel() == sub) s->OnMessage(m);
            // Handling a message may lead to another gated request, so it is decided before the
            // next message is taken.
            Decide(d);
        }
        const std::uint64_t bytes = d.server->stats().bytesReceived;
        const std::uint64_t now = platform::MonotonicMicros();
        // A change in the byte count is enough, so a large page still arriving in pieces keeps the
        // session from timing out.
        if (moved || bytes != lastBytes) {
            lastProgress = now;
            lastBytes = bytes;
            ShowProgress(d);
        } else {
            // Measures silence, not the whole run. The limit is widened before multiplying: 5000
            // seconds is 5000000000 microseconds, more than 32 bits hold.
            if (now - lastProgress > std::uint64_t{o.timeoutSeconds} * 1000000u) {
                for (auto& s : d.sessions)
                    if (!s->Done())
                        std::fprintf(stderr, "orvan-sim: session %u timed out waiting for %s\n", s->subchannel(),
                                     s->WaitingFor().c_str());
                exitCode = EXIT_TIMEOUT;
                break;
            }
            // Reached only when nothing moved, so a busy transfer is polled without pauses.
            platform::SleepMillis(1);
        }
    }
    const double seconds = static_cast<double>(platform::MonotonicMicros() - d.startedAt) / 1e6;
    // Closed before the sink is removed, so trace events from closing can still be shown.
    d.host->Close();
    d.Say("close    driver closed\n");
    if (o.trace) SetTraceSink(nullptr);

    std::uint32_t pages = 0, bad = 0, refused = 0, failed = 0;
    std::uint64_t pageBytes = 0;
    for (auto& s : d.sessions) {
        refused += s->refused();
        for (const PageResult& p : s->pages()) {
            pages++;
            pageBytes += p.bytes;
            if (!(p.digestOk && p.contentOk)) bad++;
        }
        // A session with refused requests is left out, otherwise its failure would hide the
        // EXIT_REFUSED result.
        if (s->Failed() && s->refused() == 0) failed++;
    }
    const ChannelStats& st = d.server->stats();
    // A timeout keeps its code. One refused session beside one bad page gives EXIT_FAILED.
    if (exitCode == EXIT_OK) {
        if (bad > 0 || failed > 0)
            exitCode = EXIT_FAILED;
        else if (refused > 0)
            exitCode = EXIT_REFUSED;
    }
    if (o.json) {
        std::printf(
            "{\"sessions\":%u,\"pages\":%u,\"pages_bad\":%u,\"page_bytes\":%llu,\"seconds\":%.3f,"
            "\"mib_per_second\":%.2f,\"packets_sent\":%llu,\"packets_received\":%llu,\"polls\":%llu,"
            "\"refused\":%u,\"failed_sessions\":%u,\"exit\":%d,\"results\":[",
            o.sessions, pages, bad, static_cast<unsigned long long>(pageBytes), seconds,
            seconds > 0 ? pageBytes / 1048576.0 / seconds : 0.0, static_cast<unsigned long long>(st.packetsSent),
            static_cast<unsigned long long>(st.packetsReceived), static_cast<unsigned long long>(st.polls), refused,
            failed, exitCode);
        bool first = true;
        for (auto& s : d.sessions) {
            std::printf("%s{\"subchannel\":%u,\"pages\":%zu,\"refused\":%u,\"error\":\"%s\"}", first ? "" : ",",
                        s->subchannel(), s->pages().size(), s->refused(), s->error().c_str());
            first = false;
        }
        std::printf("]}\n");
    } else {
        std::printf("\nsummary  %u session%s, %u page%s (%s) in %.2f s, %.1f MiB/s\n", o.sessions,
                    o.sessions == 1 ? "" : "s", pages, pages == 1 ? "" : "s", Size(pageBytes).c_str(), seconds,
                    seconds > 0 ? pageBytes / 1048576.0 / seconds : 0.0);
        std::printf("         %llu packets to the driver, %llu from it, %llu polls; %u request%s refused\n",
                    static_cast<unsigned long long>(st.packetsSent),
                    static_cast<unsigned long long>(st.packetsReceived), static_cast<unsigned long long>(st.polls),
                    refused, refused == 1 ? "" : "s");
        for (auto& s : d.sessions)
            if (s->Failed()) std::printf("         session %u: %s\n", s->subchannel(), s->error().c_str());
        if (bad > 0) std::printf("         %u page%s did not match what the source made\n", bad, bad == 1 ? "" : "s");
        // The last branch stands for EXIT_FAILED, as setup errors have returned long before.
        const char* verdict = exitCode == EXIT_OK        ? "every page arrived intact"
                              : exitCode == EXIT_REFUSED ? "access was refused: requests answered as cancelled"
                              : exitCode == EXIT_TIMEOUT ? "timed out"
                                                         : "FAILED";
        std::printf("result   %s\n", verdict);
    }
    return exitCode;
}
