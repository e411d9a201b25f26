// Pages over a real RDP connection on this machine (the tests' RDP server,
// xfreerdp with the plug-in, tests/rdp/freerdp_sessions.sh --bench), beside
// the same bytes through a plain plug-in on the same channel of the same
// client and server: throughput, and the client's CPU per MiB.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "packaging/support/run_program.h"
#include "rows.h"
#include "simulator/library_loader.h"

namespace orvan::bench {

#if defined(ORVAN_RDP_SESSIONS_SCRIPT)
namespace {

bool Fail(const std::string& what) { return FailIn("rdp", what); }

struct Run {
    double seconds = 0, bytes = 0, cpu = 0;
    bool found = false;
};

Run Line(const std::string& out, const std::string& kind) {
    std::istringstream in(out);
    std::string line;
    Run r;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag, k;
        if (words >> tag >> k && tag == "bench" && k == kind && (words >> r.seconds >> r.bytes >> r.cpu))
            r.found = true;
    }
    return r;
}

}  // namespace
#endif

bool RdpRows(Table& table) {
#if defined(ORVAN_RDP_SESSIONS_SCRIPT)
    // The shipped programs (the plug-in, the driver, the proxy, the tests'
    // server) are one folder up from the test programs.
    const std::string work = host::ProgramFolder() + "rdp-bench";
    const std::string command = std::string("bash ") + testing::Quoted(ORVAN_RDP_SESSIONS_SCRIPT) + " " +
                                testing::Quoted(host::ProgramFolder() + "..") + " " + testing::Quoted(work) +
                                " --bench 2>&1";
    // What else the machine runs moves one run by a third or more (the
    // ideal alone): the best of five, each figure on its own.
    constexpr int kRuns = 5;
    Run page, ideal;
    for (int i = 0; i < kRuns; ++i) {
        const testing::ProgramRun r = testing::RunProgram(command);
        if (r.out.find("SKIPPED:") != std::string::npos) {
            std::fprintf(stderr, "bench: rdp: %s", r.out.c_str());
            return true;
        }
        const Run p = Line(r.out, "page"), d = Line(r.out, "ideal");
        if (r.exit != 0 || !p.found || !d.found || p.seconds <= 0 || d.seconds <= 0)
            return Fail("the sessions did not run: " + r.out.substr(r.out.size() > 600 ? r.out.size() - 600 : 0));
        if (!page.found || p.seconds < page.seconds) page.seconds = p.seconds;
        if (!page.found || p.cpu < page.cpu) page.cpu = p.cpu;
        if (!ideal.found || d.seconds < ideal.seconds) ideal.seconds = d.seconds;
        if (!ideal.found || d.cpu < ideal.cpu) ideal.cpu = d.cpu;
        page.bytes = p.bytes;
        ideal.bytes = d.bytes;
        page.found = ideal.found = true;
    }
    char note[200];
    std::snprintf(note, sizeof note,
                  "4 A4 300 dpi colour pages, %.1f MiB over TLS on 127.0.0.1, best of %d; the ideal: a plain "
                  "plug-in writing the same bytes",
                  page.bytes / MiB, kRuns);
    table.Add({"pages over RDP, xfreerdp with the plug-in", "MB/s", page.bytes / 1e6 / page.seconds,
               ideal.bytes / 1e6 / ideal.seconds, Goal::RatioAtLeast, 0.8, "", note});
    table.Add({"client CPU per MiB over RDP", "ms/MiB", page.cpu * 1e3 / (page.bytes / MiB),
               ideal.cpu * 1e3 / (ideal.bytes / MiB), Goal::RatioAtMost, 1.5, "",
               "xfreerdp's own threads (the plug-in, the driver, FreeRDP's sending), not the proxy's"});
    return true;
#else
    (void)table;
    std::fprintf(stderr, "bench: rdp: FreeRDP 2's server library not found at build time; no rows\n");
    return true;
#endif
}

}  // namespace orvan::bench
