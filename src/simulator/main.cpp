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
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "bridge.h"
#include "demo_options.h"
#include "demo_summary.h"
#include "host_engine.h"
#include "page_checker.h"
#include "platform/platform.h"
#include "poll_pacer.h"
#include "protocol/twain_message.h"
#include "proxy_settings.h"
#include "scan_session.h"
#include "server_channel.h"
#include "trace_controller.h"
#include "trace_file.h"
#include "twain_names.h"
#include "version.h"

using namespace orvan;
using namespace orvan::host;

namespace {

const std::uint32_t ACCESS_GRANTED = 0xFF000F;
const std::uint32_t ACCESS_DENIED = 0x800000;

struct Demo {
    DemoOptions options;
    std::unique_ptr<HostEngine> host;
    // The pages' messages are joined into buffers made ahead, so that the
    // one thread that polls every session does not fault their memory in.
    server::JoinBuffers joinBuffers{16, 2};
    std::unique_ptr<ServerChannel> server;
    std::unique_ptr<PollPacer> pacer;
    std::unique_ptr<PageChecker> checker;
    std::vector<std::unique_ptr<ScanSession>> sessions;
    SessionEvents events;
    // The gated requests in the order they reached the driver, for --ask.
    std::deque<std::string> gated;
    std::uint32_t pendingDecisions = 0, decisionsGranted = 0, decisionsRefused = 0;
    std::string lastRequest;
    bool tty = false;
    bool progressShown = false;
    std::uint64_t startedAt = 0;

    std::mutex sayLock;  // trace events come on the driver's threads too
    // Keeps an event's line and its record in the capture file in one order.
    std::mutex traceLock;
    TraceFileWriter traceFile;

    // No event may reach a sink whose Demo is gone, on any way out of main.
    ~Demo() { SetTraceSink(nullptr); }

    void Say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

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

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void MakeFolder(const std::string& path) {
#if defined(_WIN32)
    _mkdir(path.c_str());
#else
    mkdir(path.c_str(), 0755);
#endif
}

// CPU seconds of the processes this run started and has ended: the proxies
// once the driver has closed (and scanimage when it checked pages); -1
// where the system does not tell.
double EndedChildrenCpuSeconds() {
#if defined(_WIN32)
    return -1;
#else
    struct rusage u;
    if (getrusage(RUSAGE_CHILDREN, &u) != 0) return -1;
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
#endif
}

// Peak resident memory in MiB of this process and of the largest ended
// child; -1 where the system does not tell.
void PeakMemory(double* self, double* children) {
    *self = *children = -1;
#if !defined(_WIN32)
    struct rusage u;
    if (getrusage(RUSAGE_SELF, &u) == 0) *self = static_cast<double>(u.ru_maxrss) / 1024;
    if (getrusage(RUSAGE_CHILDREN, &u) == 0) *children = static_cast<double>(u.ru_maxrss) / 1024;
#endif
}

// The host's access callback: remember; the decision is given from the loop.
Demo* g_demo = nullptr;
void OnAccessRequest(HostEngine&, std::uint32_t) {
    g_demo->pendingDecisions++;
    g_demo->gated.push_back(g_demo->lastRequest);
}

bool AskUser(const std::string& what) {
    std::printf("  allow %s? [y/n] ", what.c_str());
    std::fflush(stdout);
    char line[32];
    if (!std::fgets(line, sizeof line, stdin)) return false;
    return line[0] == 'y' || line[0] == 'Y';
}

void Decide(Demo& d) {
    while (d.pendingDecisions > 0) {
        d.pendingDecisions--;
        std::string what = d.gated.empty() ? "a request" : d.gated.front();
        if (!d.gated.empty()) d.gated.pop_front();
        bool grant =
            d.options.access == AccessPolicy::Grant || (d.options.access == AccessPolicy::Ask && AskUser(what));
        if (grant)
            d.decisionsGranted++;
        else
            d.decisionsRefused++;
        d.host->Decide(grant ? ACCESS_GRANTED : ACCESS_DENIED);
    }
}

void ShowProgress(Demo& d) {
    if (d.options.quiet || !d.tty) return;
    std::lock_guard<std::mutex> g(d.sayLock);
    for (auto& s : d.sessions) {
        std::uint32_t total = 0;
        std::uint64_t got = d.server->PartialBytes(s->subchannel(), &total);
        if (total < 256 * 1024 || got == 0) continue;
        const int width = 30;
        int filled = static_cast<int>(got * width / total);
        char bar[width + 1];
        for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
        bar[width] = 0;
        std::printf("\r  [s%u] page  [%s] %3d%%  %s of %s   ", s->subchannel(), bar,
                    static_cast<int>(got * 100 / total), SizeText(got).c_str(), SizeText(total).c_str());
        std::fflush(stdout);
        d.progressShown = true;
        return;
    }
}

// False with the user told when the options do not parse; *exitCode then
// says whether that was a request for the usage text.
bool ParseCommandLine(int argc, char** argv, DemoOptions* options, int* exitCode) {
    std::string message;
    if (ParseDemoOptions(argc, argv, options, &message)) return true;
    std::fprintf(stderr, "%s", message.c_str());
    if (!message.empty() && message.back() != '\n') std::fputc('\n', stderr);
    *exitCode = message.rfind("usage:", 0) == 0 ? EXIT_OK : EXIT_SETUP;
    return false;
}

bool CheckInstalled(const std::string& driver, const std::string& proxy) {
    if (!FileExists(driver)) {
        std::fprintf(stderr, "orvan-sim: the driver %s is not there; build it first (./run build)\n", driver.c_str());
        return false;
    }
    if (!FileExists(proxy)) {
        std::fprintf(stderr, "orvan-sim: the proxy %s is missing beside this program\n", proxy.c_str());
        return false;
    }
    return true;
}

HostConfig MakeHostConfig(const DemoOptions& o) {
    HostConfig config;
    config.largestPacket = o.largestPacket;
    config.windowSwitch = 1;
    for (std::uint32_t i = 0; i < o.sessions; ++i) config.windows[o.scan.serverWindow + i] = 0x00C0FFEE + i;
    if (o.clientWindow != 0) config.windows[o.scan.serverWindow] = o.clientWindow;
    return config;
}

// --trace prints each event, --trace-file keeps it for orvan-trace; one sink
// does both, so the two hold the same events in the same order. False when
// the capture file cannot be written.
bool StartTrace(Demo& d) {
    const DemoOptions& o = d.options;
    if (!TraceControllerAvailable()) {
        std::fprintf(stderr,
                     "orvan-sim: %s needs the in-process trace controller, which this platform "
                     "lacks; use the system's trace tools\n",
                     o.trace ? "--trace" : "--trace-file");
        return true;
    }
    std::string error;
    if (!o.traceFile.empty() && !d.traceFile.Open(o.traceFile, &error)) {
        std::fprintf(stderr, "orvan-sim: cannot write the capture %s: %s\n", o.traceFile.c_str(), error.c_str());
        return false;
    }
    SetTraceSink([&d](const CapturedEvent& e) {
        std::lock_guard<std::mutex> g(d.traceLock);
        if (d.options.trace) d.Say("  trace    %s\n", DecodeEvent(e).c_str());
        d.traceFile.Write(e);
    });
    TraceEnable(0x1 | 0x2 | 0x8, 12);  // errors, information, entry and exit
    return true;
}

// False when the capture could not be written whole.
bool StopTrace(Demo& d) {
    SetTraceSink(nullptr);
    if (d.options.traceFile.empty() || d.traceFile.Close()) return true;
    std::fprintf(stderr, "orvan-sim: the capture %s could not be written whole\n", d.options.traceFile.c_str());
    return false;
}

bool LoadAndOpen(Demo& d, const std::string& driver, const HostConfig& config) {
    d.host = std::make_unique<HostEngine>(config);
    d.host->onAccessRequest = OnAccessRequest;
    std::string error;
    if (!d.host->LoadDriver(driver, &error)) {
        std::fprintf(stderr, "orvan-sim: cannot load the driver %s: %s\n", driver.c_str(), error.c_str());
        return false;
    }
    d.Say("driver   %s\n", driver.c_str());
    std::int32_t status = d.host->Open();
    if (status != 0) {
        std::fprintf(stderr, "orvan-sim: DriverOpen failed with status %d\n", status);
        return false;
    }
    d.Say("open     channel %u, largest packet %u\n", config.channel, d.options.largestPacket);
    return true;
}

bool BindChannel(Demo& d) {
    d.server = std::make_unique<ServerChannel>(*d.host, d.options.requestPiece);
    d.server->JoinLargeMessagesInto(&d.joinBuffers);
    Capabilities offered;
    Capabilities requested;
    requested.compressionLevel = d.options.compression;
    if (!d.server->Bind(requested, &offered)) {
        std::fprintf(stderr, "orvan-sim: the driver gave no BIND_RESPONSE\n");
        d.host->Close();
        return false;
    }
    d.Say("bind     offered cap1 %u, compression %u, cap3 %u, cap4 %u; committed\n", offered.cap1,
          offered.compressionLevel, offered.cap3, offered.cap4);
    return true;
}

// The transcript's lines for what the sessions do.
void WatchSessions(Demo& d) {
    d.events.request = [&d](std::uint32_t sub, std::uint32_t seq, const std::string& t, std::uint32_t bytes) {
        d.lastRequest = "session " + std::to_string(sub) + " to " + t;
        d.Say("  [s%u] -> %-56s seq %-3u %s\n", sub, t.c_str(), seq, SizeText(bytes).c_str());
    };
    d.events.answer = [&d](std::uint32_t sub, std::uint32_t, const std::string&, std::uint16_t rc, std::uint32_t bytes,
                           std::uint32_t packets, double ms) {
        d.Say("  [s%u] <- %-56s %s in %u packet%s, %.1f ms\n", sub, ReturnCodeName(rc).c_str(), SizeText(bytes).c_str(),
              packets, packets == 1 ? "" : "s", ms);
    };
    d.events.notify = [&d](std::uint32_t sub, const std::string& what, std::uint32_t) {
        d.Say("  [s%u] <- notification %s\n", sub, what.c_str());
    };
    d.events.page = [&d](const PageResult& p) {
        d.Say("  [s%u] page %u from %s: %ux%u, %u bits, %s, %s%s%s\n", p.subchannel, p.page, p.source.c_str(), p.width,
              p.height, p.bitsPerPixel, SizeText(p.bytes).c_str(), PageVerdict(p), p.file.empty() ? "" : " -> ",
              p.file.c_str());
    };
    d.events.note = [&d](std::uint32_t sub, const std::string& what) { d.Say("  [s%u] %s\n", sub, what.c_str()); };
}

// The polling schedule, the page checkers and the link.
void StartHostSide(Demo& d) {
    const DemoOptions& o = d.options;
    d.pacer = std::make_unique<PollPacer>(o.pollMs * 1000);
    // One checker a session, leaving the machine's other half to the
    // proxies and the driver's readers.
    const unsigned cpus = std::thread::hardware_concurrency();
    const unsigned spare = cpus > 2 ? cpus / 2 : 1;
    d.checker = std::make_unique<PageChecker>(o.sessions < spare ? o.sessions : spare, [&d] { d.pacer->Wake(); });
    if (o.linkMbps > 0) d.host->LimitLink(std::uint64_t{o.linkMbps} * 1000000u);
}

void StartSessions(Demo& d) {
    const DemoOptions& o = d.options;
    for (std::uint32_t i = 0; i < o.sessions; ++i) {
        ScanOptions so = o.scan;
        so.serverWindow = o.scan.serverWindow + i;
        so.seed = o.scan.seed + i;
        d.sessions.push_back(
            std::make_unique<ScanSession>(o.firstSubchannel + i, so, *d.server, d.events, d.checker.get()));
    }
    for (auto& s : d.sessions) {
        s->Start();
        Decide(d);
    }
}

bool AllDone(const Demo& d) {
    for (auto& s : d.sessions)
        if (!s->Done()) return false;
    return true;
}

// Hands every message the server has to its session; true when there was any.
bool DeliverMessages(Demo& d) {
    bool moved = false;
    while (d.server->HasMessage()) {
        ReceivedMessage m = d.server->TakeMessage();
        moved = true;
        if (m.payload.size() < 20) continue;
        const std::uint32_t sub = PayloadSubchannel(m.payload.data());
        for (auto& s : d.sessions)
            if (s->subchannel() == sub) {
                s->OnMessage(std::move(m));
                break;
            }
        Decide(d);
    }
    return moved;
}

void ReportTimeouts(const Demo& d) {
    for (auto& s : d.sessions)
        if (!s->Done())
            std::fprintf(stderr, "orvan-sim: session %u timed out waiting for %s\n", s->subchannel(),
                         s->WaitingFor().c_str());
}

// Polls the server until every session is done, or until nothing has moved
// for the timeout.
int RunSessions(Demo& d) {
    std::uint64_t lastProgress = platform::MonotonicMicros();
    std::uint64_t lastBytes = 0;
    std::uint64_t lastShown = 0;
    bool held = false;
    while (!AllDone(d)) {
        Decide(d);
        d.server->Poll();
        const bool checked = d.checker->DeliverFinished();
        const bool moved = DeliverMessages(d) || checked;
        if (moved) {
            // The page checks wait while pages arrive: off the transfers' way.
            bool transferring = false;
            for (auto& s : d.sessions) transferring = transferring || s->Transferring();
            if (transferring != held) d.checker->Hold(held = transferring);
        }
        const std::uint64_t bytes = d.server->stats().bytesReceived;
        const std::uint64_t now = platform::MonotonicMicros();
        const bool progressed = moved || bytes != lastBytes;
        if (progressed) {
            lastProgress = now;
            lastBytes = bytes;
            if (now - lastShown > 50000) {
                ShowProgress(d);
                lastShown = now;
            }
        } else if (held && now - lastProgress > 100000) {
            // Nothing arrives: the checks need not wait (and a stalled
            // transfer must still time out once they are done).
            d.checker->Hold(held = false);
        } else if (d.checker->Pending() == 0 &&
                   now - lastProgress > std::uint64_t{d.options.timeoutSeconds} * 1000000u) {
            ReportTimeouts(d);
            return EXIT_TIMEOUT;
        }
        d.pacer->Pause(progressed, d.host->MicrosUntilLinkFree());
    }
    return EXIT_OK;
}

// The proxies' settings live in the output folder, so it is made even
// when no page is written. False with the user told.
bool InstallSettings(const DemoOptions& o) {
    MakeFolder(o.scan.outDir);
    std::string error;
    if (o.sane && o.scan.device.empty()) {
        // The test backend, so that the demo runs on any machine; SANE's own
        // configuration in /etc is left alone.
        const std::string saneDir = o.scan.outDir + "/sane";
        MakeFolder(saneDir);
        if (!InstallTestSaneConfig(saneDir, &error)) {
            std::fprintf(stderr, "orvan-sim: %s\n", error.c_str());
            return false;
        }
    }
    if (!InstallProxySettings(o.scan.outDir, o.proxy, &error)) {
        std::fprintf(stderr, "orvan-sim: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The channel's far end over loopback TCP to a data source under test; the
// proxies' settings in the output folder as for a scan of our own.
int Bridge(Demo& d) {
    const DemoOptions& o = d.options;
    BridgeOptions b;
    b.port = static_cast<std::uint16_t>(o.bridgePort);
    b.portFile = o.bridgePortFile;
    b.connections = o.bridgeConnections;
    b.parentPid = o.bridgeParent;
    b.quiet = o.quiet;
    if (!ParseBridgeFault(o.bridgeFault, &b)) {
        std::fprintf(stderr, "orvan-sim: --bridge-fault %s is not a fault\n", o.bridgeFault.c_str());
        return EXIT_SETUP;
    }
    if (!InstallSettings(o)) return EXIT_SETUP;
    const int code = RunBridge(*d.host, b);
    d.host->Close();
    return code == 0 ? EXIT_OK : EXIT_SETUP;
}

}  // namespace

int main(int argc, char** argv) {
    Demo d;
    g_demo = &d;
    int exitCode = EXIT_OK;
    if (!ParseCommandLine(argc, argv, &d.options, &exitCode)) return exitCode;
    const DemoOptions& o = d.options;
    if (o.version) {
        std::printf("orvan-sim %s\n", ORVAN_VERSION);
        return EXIT_OK;
    }
    d.tty = isatty(fileno(stdout)) != 0;

    const std::string driver = o.driver.empty() ? HostEngine::DefaultDriverPath() : o.driver;
    if (!CheckInstalled(driver, ProgramFolder() + "QelTwnPa.exe")) return EXIT_SETUP;
    const HostConfig config = MakeHostConfig(o);
    const bool tracing = o.trace || !o.traceFile.empty();
    if (tracing && !StartTrace(d)) return EXIT_SETUP;
    if (!LoadAndOpen(d, driver, config)) return EXIT_SETUP;
    if (o.bridge) return Bridge(d);
    if (!BindChannel(d)) return EXIT_FAILED;

    if (!InstallSettings(o)) return EXIT_SETUP;
    WatchSessions(d);
    StartHostSide(d);
    d.startedAt = platform::MonotonicMicros();
    StartSessions(d);
    exitCode = RunSessions(d);
    const double seconds = static_cast<double>(platform::MonotonicMicros() - d.startedAt) / 1e6;
    d.host->Close();
    d.Say("close    driver closed\n");
    if (tracing && !StopTrace(d) && exitCode == EXIT_OK) exitCode = EXIT_FAILED;

    DemoTotals totals = CountResults(d.sessions, seconds);
    totals.link = d.host->linkStats();
    totals.linkMbps = o.linkMbps;
    totals.proxyCpuSeconds = EndedChildrenCpuSeconds();
    PeakMemory(&totals.hostPeakMib, &totals.proxyPeakMib);
    exitCode = FinalExitCode(exitCode, totals);
    const auto over = [](double peak, std::uint32_t bound) { return bound != 0 && peak > bound; };
    if (over(totals.hostPeakMib, o.maxHostMib) || over(totals.proxyPeakMib, o.maxProxyMib)) {
        std::fprintf(stderr, "orvan-sim: resident peaks %.1f MiB here (bound %u), %.1f MiB in a proxy (bound %u)\n",
                     totals.hostPeakMib, o.maxHostMib, totals.proxyPeakMib, o.maxProxyMib);
        if (exitCode == EXIT_OK) exitCode = EXIT_FAILED;
    }
    if (o.json)
        PrintJsonSummary(totals, d.server->stats(), d.sessions, exitCode);
    else
        PrintSummary(totals, d.server->stats(), d.sessions, exitCode);
    if (!o.json) PrintProxyLogNotes(o.scan.outDir + "/QelTwnPa.log", o.sane && !o.scan.saneOptions.empty());
    return exitCode;
}
