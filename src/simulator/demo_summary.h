// What orvan-sim tells at the end of a run: the totals of its sessions, as
// the closing lines of the transcript or as one JSON object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan_session.h"
#include "server_channel.h"

namespace orvan::host {

enum Exit { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_SETUP = 2, EXIT_REFUSED = 3, EXIT_TIMEOUT = 4 };

struct DemoTotals {
    std::uint32_t sessions = 0, pages = 0, bad = 0, refused = 0, failed = 0;
    std::uint32_t unchecked = 0;  // pages that were not compared with anything
    std::uint64_t pageBytes = 0;
    double seconds = 0;
    // Each page's time (its transfer's first request to its last packet).
    double pageSecondsMean = 0, pageSecondsMax = 0;
    // Each page's time from its first packet to its last.
    double streamSecondsMean = 0;
    // From the first transfer's first request to the last page's last packet.
    double transferSeconds = 0;
    // The link to the server: what crossed it, its limit (0: none), the
    // writes it refused, and the proxies' CPU time (-1: not known here).
    LinkStats link;
    std::uint32_t linkMbps = 0;
    double proxyCpuSeconds = -1;
    // Peak resident memory: this process (host and server side), and the
    // largest of the ended children (the proxies); -1 where not told.
    double hostPeakMib = -1, proxyPeakMib = -1;
};

DemoTotals CountResults(const std::vector<std::unique_ptr<ScanSession>>& sessions, double seconds);
// Bytes on the link for each byte of the pages; 0 without pages.
double LinkRatio(const DemoTotals& totals);
// The run's exit code: the loop's own (a timeout) first, then what the pages
// and sessions tell.
int FinalExitCode(int loopCode, const DemoTotals& totals);
void PrintJsonSummary(const DemoTotals& totals, const ChannelStats& stats,
                      const std::vector<std::unique_ptr<ScanSession>>& sessions, int exitCode);
void PrintSummary(const DemoTotals& totals, const ChannelStats& stats,
                  const std::vector<std::unique_ptr<ScanSession>>& sessions, int exitCode);
// How a page was checked and what came of it: "same as the regenerated
// page", "same as scanimage's page", "not checked", "DOES NOT MATCH ...".
const char* PageVerdict(const PageResult& page);
// The lines of the proxies' log that tell of a --sane-option the device did
// not take (misspelled, refused, replaced by negotiation), then where the
// log is.
void PrintProxyLogNotes(const std::string& logPath, bool saneOptions);
// "24.9 MiB", "946.3 KiB", "58 B".
std::string SizeText(std::uint64_t bytes);

}  // namespace orvan::host
