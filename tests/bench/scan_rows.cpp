// Pages from SANE's test backend end to end: a slow scanner over a link that
// alone would take about as long (the page must travel while it is
// scanned), the same page through saned and SANE's net backend beside
// orvan, and the memory a large native page and 64 sessions at once cost the
// proxies and the host.
#include <algorithm>
#include <cstdio>
#include <string>

#include "packaging/support/run_program.h"
#include "platform/platform.h"
#include "rows.h"
#include "sim_run.h"
#include "simulator/library_loader.h"
#include "simulator/proxy_settings.h"

namespace orvan::bench {

namespace {

bool Fail(const std::string& what) { return FailIn("scan", what); }

std::string Fixed(double v, const char* format) {
    char b[48];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

// The proxies' bounds (docs/proxy-management.md): a streamed native page,
// and one in one answer beyond its own bytes.
constexpr double kStreamedProxyPeakMib = 16;
constexpr double kWholePageSlackMib = 16;
// The host process of the 64 sessions (driver and the simulator's server
// side, which checks pages as they arrive and keeps none): the driver's
// queue for the server in all, two messages of a session (one being cut,
// one being joined), and the rest of the process.
constexpr double kStressHostPeakMib = 256;
constexpr std::uint32_t kStressSessions = 64;

bool MemoryRows(Table& table) {
    bool ok = true;
    // orvan-sim tells the peaks where getrusage does.
    const SimRun probe = RunSim("--dpi 50 --digest-only");
    if (!probe.ran) return Fail(probe.error);
    if (JsonField(probe.json, "proxy_peak_mib") < 0) {
        std::fprintf(stderr, "bench: scan: this target does not tell resident peaks; no memory rows\n");
        return true;
    }
    // A4 at 600 dpi in colour: 100 MB of DIB.
    const SimRun streamed = RunSim("--dpi 600 --digest-only");
    const SimRun whole = RunSim("--dpi 600 --native-piece 0");
    if (!streamed.ran || !whole.ran) return Fail(streamed.ran ? whole.error : streamed.error);
    const double pageMib = JsonField(whole.json, "page_bytes") / MiB;
    table.Add({"native page A4 600 dpi colour, streamed: proxy peak", "MiB", JsonField(streamed.json, "proxy_peak_mib"),
               0, Goal::ValueAtMost, kStreamedProxyPeakMib, "",
               "the page is " + Fixed(pageMib, "%.0f") + " MiB; resident peak of the proxy process"});
    table.Add({"native page A4 600 dpi colour, streamed: host peak", "MiB", JsonField(streamed.json, "host_peak_mib"), 0,
               Goal::None, 0, "", "driver and server side in one process, the page checked as it arrives"});
    table.Add({"native page A4 600 dpi colour, one answer: proxy peak", "MiB", JsonField(whole.json, "proxy_peak_mib"),
               pageMib, Goal::ValueAtMost, pageMib + kWholePageSlackMib,
               "orvan <= the page + " + Fixed(kWholePageSlackMib, "%.0f") + " MiB", "ideal: the page's bytes"});

    const SimRun stress = RunSim("--dpi 600 --digest-only --timeout 600 --sessions " + std::to_string(kStressSessions));
    if (!stress.ran) return Fail(stress.error);
    const std::string note = std::to_string(kStressSessions) + " sessions each scanning A4 600 dpi colour at once, " +
                             Fixed(JsonField(stress.json, "page_bytes") / MiB, "%.0f") + " MiB in " +
                             Fixed(JsonField(stress.json, "seconds"), "%.1f") + " s";
    table.Add({"64 sessions at once: largest proxy peak", "MiB", JsonField(stress.json, "proxy_peak_mib"), 0,
               Goal::ValueAtMost, kStreamedProxyPeakMib, "", note});
    table.Add({"64 sessions at once: host peak", "MiB", JsonField(stress.json, "host_peak_mib"), 0, Goal::ValueAtMost,
               kStressHostPeakMib, "", note});
    return ok;
}

#if !defined(_WIN32)

// SANE's test backend, configured privately in folder.
bool TestBackend(const std::string& folder, std::string* error) {
    testing::RunProgram("mkdir -p " + testing::Quoted(folder));
    return host::InstallTestSaneConfig(folder, error);
}

// The test backend's options for the page: A4 wide, heightMm high, at dpi
// in colour, its colour pattern, and extra.
std::string ScanimageArgs(std::uint32_t dpi, std::uint32_t heightMm, const std::string& extra) {
    return "--format=pnm --mode Color --resolution " + std::to_string(dpi) + " -l 0 -t 0 -x 210 -y " +
           std::to_string(heightMm) + " --test-picture=\"Color pattern\" " + extra;
}

bool WriteText(const std::string& path, const char* text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fputs(text, f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Wall time of scanimage on device (its page thrown away); -1 when it failed.
double TimeScanimage(const std::string& device, const std::string& args) {
    const std::uint64_t from = platform::MonotonicMicros();
    const testing::ProgramRun r =
        testing::RunProgram("timeout 120 scanimage -d " + device + " " + args + " >/dev/null 2>&1; echo $?");
    const double seconds = static_cast<double>(platform::MonotonicMicros() - from) / 1e6;
    return r.out.rfind("0", 0) == 0 ? seconds : -1;
}

// A slow device: the test backend waits after every buffer it hands out,
// so that an A4 page at 100 dpi (2.9 MB) takes about 3 s, over a link of
// 8 Mbit/s that alone takes about as long. The page must travel while it
// is scanned to come near the larger of the two.
bool SlowScannerRows(Table& table, const std::string& folder) {
    const std::string delay = "--read-delay=yes --read-delay-duration=80000";
    const std::uint32_t mbps = 8;
    double scan = -1;
    for (int i = 0; i < 2; ++i) {
        const double t = TimeScanimage("test:0", ScanimageArgs(100, 297, delay));
        if (t > 0 && (scan < 0 || t < scan)) scan = t;
    }
    if (scan < 0) return Fail("scanimage did not scan with the test backend in " + folder);
    bool ok = true;
    for (const char* transfer : {"native", "memory"}) {
        const SimRun sim = RunSimBest(std::string("--source sane --sane-option \"test-picture=Color pattern\" "
                                                  "--sane-option read-delay=yes --sane-option "
                                                  "read-delay-duration=80000 --dpi 100 --link-mbps ") +
                                          std::to_string(mbps) + " --transfer " + transfer,
                                      2);
        if (!sim.ran) {
            ok = Fail(sim.error);
            continue;
        }
        const double link = JsonField(sim.json, "page_bytes") * 8 / (mbps * 1e6);
        table.Add({std::string("slow scanner over 8 Mbit/s, ") + transfer + ": page time", "s",
                   JsonField(sim.json, "page_seconds"), std::max(scan, link), Goal::RatioAtMost, 1.15, "",
                   "ideal: the larger of scanimage's " + Fixed(scan, "%.2f") + " s and the link's " +
                       Fixed(link, "%.2f") + " s for the page's bytes"});
    }
    return ok;
}

// saned and scanimage through the net backend, in a network namespace of
// their own (saned must have its standard port, and other programs on this
// machine may run one): a page's time as scanimage's whole time less that
// of a scan of a few rows (start, open and close). rateMbps 0: no limit;
// else the namespace's loopback is held to that rate. -1 when it failed.
// The bucket of saned's limit is as deep as the simulator's link: 5 ms of
// the link, and never less than the largest packet (the loopback's 64 KiB).
// A deeper one lets the page's first bytes pass at once (256 KiB took
// 0.1 s off saned's page over 20 Mbit/s).
std::uint32_t BucketBytes(std::uint32_t rateMbps) {
    const std::uint32_t fiveMs = rateMbps * 1000000u / 8u / 200u;
    return fiveMs > 65536u ? fiveMs : 65536u;
}

double SanedPageSeconds(const std::string& folder, std::uint32_t rateMbps, std::string* error) {
    const std::string daemon = folder + "/saned", client = folder + "/client", script = folder + "/saned.sh";
    testing::RunProgram("mkdir -p " + testing::Quoted(daemon) + " " + testing::Quoted(client));
    if (!WriteText(daemon + "/dll.conf", "test\n") ||
        !WriteText(daemon + "/test.conf", "number_of_devices 2\ngeometry_max 300\n") ||
        !WriteText(daemon + "/saned.conf", "127.0.0.1\nlocalhost\n") || !WriteText(client + "/dll.conf", "net\n") ||
        !WriteText(client + "/net.conf", "127.0.0.1\n")) {
        *error = "cannot write the SANE configurations in " + folder;
        return -1;
    }
    std::FILE* f = std::fopen(script.c_str(), "w");
    if (!f) {
        *error = "cannot write " + script;
        return -1;
    }
    const std::string page = ScanimageArgs(300, 297, ""), few = ScanimageArgs(300, 1, "");
    std::fprintf(f,
                 "set -e\nip link set lo up\n%s"
                 // Its output not ours: a connection's saned that outlived the
                 // daemon would hold it open, and the bench would wait for it.
                 "SANE_CONFIG_DIR='%s' saned -l -b 127.0.0.1 -e -d 0 >/dev/null 2>&1 &\n"
                 "trap 'pkill -P $! 2>/dev/null; kill $! 2>/dev/null' EXIT\n"
                 "for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/6566) 2>/dev/null && break; sleep 0.05; done\n"
                 "t() { a=$(date +%%s%%N); SANE_CONFIG_DIR='%s' timeout 120 scanimage -d net:127.0.0.1:test:0 \"$@\" "
                 ">/dev/null; b=$(date +%%s%%N); echo $(( (b - a) / 1000 )); }\n"
                 "best=0; fixed=0\n"
                 "for i in 1 2; do x=$(t %s); if [ $best = 0 ] || [ $x -lt $best ]; then best=$x; fi; done\n"
                 "for i in 1 2; do x=$(t %s); if [ $fixed = 0 ] || [ $x -lt $fixed ]; then fixed=$x; fi; done\n"
                 "echo \"page $best $fixed\"\n",
                 rateMbps ? ("tc qdisc add dev lo root tbf rate " + std::to_string(rateMbps) + "mbit burst " +
                             std::to_string(BucketBytes(rateMbps)) + " latency 2s\n")
                                .c_str()
                          : "",
                 daemon.c_str(), client.c_str(), page.c_str(), few.c_str());
    std::fclose(f);
    const testing::ProgramRun r = testing::RunProgram("unshare --net bash " + testing::Quoted(script) + " 2>&1");
    const std::size_t at = r.out.find("page ");
    unsigned long long whole = 0, fixed = 0;
    if (r.exit != 0 || at == std::string::npos || std::sscanf(r.out.c_str() + at, "page %llu %llu", &whole, &fixed) != 2 ||
        whole <= fixed) {
        *error = "saned through unshare --net did not scan (needs root, saned, tc): " + r.out.substr(0, 200);
        return -1;
    }
    return static_cast<double>(whole - fixed) / 1e6;
}

// The same page, A4 at 300 dpi in colour, through saned and through orvan
// (the proxy's SANE back-end reading the test backend), without a limit and
// over 20 Mbit/s; orvan also at compression level 1 there.
bool SanedRows(Table& table, const std::string& folder) {
    bool ok = true;
    const std::string sane = "--source sane --sane-option \"test-picture=Color pattern\" --dpi 300";
    struct Way {
        const char* name;
        std::uint32_t mbps;
        const char* orvanArgs;
        double bound;
    } ways[] = {
        {"A4 300 dpi colour beside saned, no limit", 0, "", 1.0},
        {"A4 300 dpi colour beside saned, 20 Mbit/s", 20, " --link-mbps 20", 1.0},
        {"A4 300 dpi colour beside saned, 20 Mbit/s, level 1", 20, " --link-mbps 20 --compression 1", 0.7},
    };
    double sanedSeconds[2] = {-1, -1};
    for (const Way& w : ways) {
        double& saned = sanedSeconds[w.mbps ? 1 : 0];
        std::string error;
        if (saned < 0) saned = SanedPageSeconds(folder, w.mbps, &error);
        if (saned < 0) {
            ok = Fail(error);
            continue;
        }
        const SimRun sim = w.mbps ? RunSim(sane + w.orvanArgs) : RunSimBest(sane + w.orvanArgs, 3);
        if (!sim.ran) {
            ok = Fail(sim.error);
            continue;
        }
        table.Add({std::string(w.name) + ": page time", "s", JsonField(sim.json, "page_seconds"), saned,
                   Goal::RatioAtMost, w.bound, "",
                   "ideal: saned's page (scanimage through the net backend, less a scan of two rows); orvan's "
                   "link bytes " +
                       Fixed(JsonField(sim.json, "link_ratio"), "%.3f") + " of the page's"});
    }
    return ok;
}

#endif

}  // namespace

bool ScanRows(Table& table) {
    bool ok = MemoryRows(table);
#if defined(_WIN32)
    std::fprintf(stderr, "bench: scan: the SANE rows need SANE, which this target has not\n");
#else
    const std::string folder = host::ProgramFolder() + "bench-sane";
    std::string error;
    if (!TestBackend(folder, &error)) return Fail(error);
    ok = SlowScannerRows(table, folder) && ok;
    ok = SanedRows(table, folder) && ok;
#endif
    return ok;
}

}  // namespace orvan::bench
