/*
 * Reduces the finished sessions to one set of totals, settles the exit code and prints the outcome
 * as transcript lines or as a JSON object. CountResults walks each session's pages first;
 * FinalExitCode and both printers read the DemoTotals it returns. It leaves the link, CPU and
 * memory fields at their defaults, so they have to be set in between for the printed figures to
 * mean anything. The exit code is passed in to the printers, not worked out again there. Nothing
 * is kept between calls.
 */
#include "demo_summary.h"

#include <cstdio>

namespace orvan::host {

namespace {
// The rate is over the whole run's seconds, unlike PrintLink's, which spans only the transfers:
// 10485760 bytes in 4 s give 2.5. A run of no measured length gives 0 instead of a division by
// zero.
double MibPerSecond(const DemoTotals& t) { return t.seconds > 0 ? t.pageBytes / 1048576.0 / t.seconds : 0.0; }

// The %llu format needs exactly this type, while std::uint64_t is unsigned long on some platforms.
unsigned long long Ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

const char* Plural(std::uint32_t n) { return n == 1 ? "" : "s"; }

// Words the exit code for the user. On success the claim depends on how many pages were compared:
// of 3 pages, 0 unchecked says intact, 3 says not compared, and 1 or 2 limits the claim to the
// compared ones.
const char* Verdict(int exitCode, const DemoTotals& t) {
    switch (exitCode) {
    case EXIT_OK:
        if (t.unchecked == 0) return "every page arrived intact";
        return t.unchecked == t.pages ? "every page arrived (not compared with anything)"
                                      : "every page arrived; those compared are intact";
    case EXIT_REFUSED: return "access was refused: requests answered as cancelled";
    case EXIT_TIMEOUT: return "timed out";
    default: return "FAILED";
    }
}
// What crossed the link, against the pages it carried, and how long a page took.
void PrintLink(const DemoTotals& t) {
    // A limit of 0 means no limit, and refused writes are then not mentioned.
    std::string limit = "an unlimited link";
    if (t.linkMbps > 0)
        limit = "a " + std::to_string(t.linkMbps) + " Mbit/s link (" + std::to_string(t.link.refused) + " write" +
                (t.link.refused == 1 ? "" : "s") + " refused)";
    // SizeText returns a temporary string; it lives until the end of the full printf statement, so
    // its c_str() is good for the call.
    std::printf("         link %s over %s, %.3f of the page bytes", SizeText(t.link.bytes).c_str(), limit.c_str(),
                LinkRatio(t));
    if (t.pages > 0) {
        std::printf("; page time %.3f s", t.pageSecondsMean);
        // With a single page the mean is that page's own time, so the mean and the longest are
        // told only from two pages on.
        if (t.pages > 1) std::printf(" (mean of %u, longest %.3f s)", t.pages, t.pageSecondsMax);
        if (t.transferSeconds > 0)
            std::printf(", %.1f MiB/s from the first transfer to the last page",
                        t.pageBytes / 1048576.0 / t.transferSeconds);
    }
    std::printf("\n");
}

// Where the pages went: every file when there are few, else the first and
// the last; pages that could not be written, each with its reason.
void PrintPageFiles(const std::vector<std::unique_ptr<ScanSession>>& sessions) {
    std::vector<std::string> files;
    for (auto& s : sessions)
        for (const PageResult& p : s->pages()) {
            // An empty name means there is nothing to tell of this page. A name that starts with
            // '(' is no path but the reason why the page was not written, and must stay out of the
            // file list.
            if (p.file.empty()) continue;
            if (p.file[0] == '(')
                std::printf("         session %u page %u not written: %s\n", p.subchannel, p.page, p.file.c_str());
            else
                files.push_back(p.file);
        }
    if (files.empty()) return;
    std::string list;
    if (files.size() <= 4) {
        for (const std::string& f : files) list += (list.empty() ? "" : ", ") + f;
    } else {
        // Five or more names are cut to the first and last in session order, then page order, with
        // the count behind them.
        list = files.front() + " ... " + files.back() + " (" + std::to_string(files.size()) + " files)";
    }
    std::printf("         page%s written to %s\n", files.size() == 1 ? "" : "s", list.c_str());
}
}  // namespace

// Steps are powers of 1024 and the bounds belong to the larger unit: 1023 gives "1023 B", 1536
// gives "1.5 KiB" and 1048576 gives "1.0 MiB".
std::string SizeText(std::uint64_t bytes) {
    char buf[32];
    if (bytes >= 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
    else if (bytes >= 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%llu B", Ull(bytes));
    return buf;
}

// Both digestOk and contentOk must hold for a good verdict, whichever check was made; the check
// only selects the wording. A page that was compared with nothing can therefore still come out as
// broken.
const char* PageVerdict(const PageResult& p) {
    const bool ok = p.digestOk && p.contentOk;
    switch (p.check) {
    case PageCheck::Regenerated:
        return ok ? "intact: same as the regenerated page" : "DOES NOT MATCH the regenerated page";
    case PageCheck::Scanimage: return ok ? "intact: same as scanimage's page" : "DOES NOT MATCH scanimage's page";
    case PageCheck::Digest: return ok ? "intact: its digest matched as it arrived" : "DOES NOT MATCH its digest";
    default: return ok ? "arrived, not compared (--check-with-scanimage compares a SANE page)" : "BROKEN";
    }
}

// A log that cannot be opened is passed over silently. Without saneOptions the lines are not read
// at all, but the log's path is still printed.
void PrintProxyLogNotes(const std::string& logPath, bool saneOptions) {
    std::FILE* f = std::fopen(logPath.c_str(), "rb");
    if (!f) return;
    // What the user asked for and the device did not take is told here,
    // not only in the log.
    char line[1024];
    while (saneOptions && std::fgets(line, sizeof line, f)) {
        const std::string text(line);
        // A line counts only if it names an option and also carries one of the three phrases, so
        // these texts must stay in step with the wording in the log.
        const bool option = text.find("sane.option.") != std::string::npos &&
                            (text.find("was not taken") != std::string::npos ||
                             text.find("was refused") != std::string::npos ||
                             text.find("over the setting") != std::string::npos);
        if (!option) continue;
        // Everything up to the first ": " is dropped as the line's prefix; a line without one is
        // printed whole.
        const std::size_t at = text.find(": ");
        std::printf("         proxy: %s", text.c_str() + (at == std::string::npos ? 0 : at + 2));
        // fgets keeps the newline, except on a last line without one or on a line too long for the
        // buffer; those get theirs here.
        if (text.back() != '\n') std::printf("\n");
    }
    std::fclose(f);
    std::printf("         the proxies' log: %s\n", logPath.c_str());
}

// The two mean fields serve as running sums in the loop and are divided by the page count
// afterwards, so they are not means until then.
DemoTotals CountResults(const std::vector<std::unique_ptr<ScanSession>>& sessions, double seconds) {
    DemoTotals t;
    std::uint64_t firstStart = 0, lastEnd = 0;
    t.sessions = static_cast<std::uint32_t>(sessions.size());
    t.seconds = seconds;
    for (auto& s : sessions) {
        t.refused += s->refused();
        for (const PageResult& p : s->pages()) {
            t.pages++;
            t.pageBytes += p.bytes;
            t.pageSecondsMean += p.Seconds();
            t.streamSecondsMean += p.StreamSeconds();
            if (p.Seconds() > t.pageSecondsMax) t.pageSecondsMax = p.Seconds();
            // 0 stands for "no page seen yet", so the first page sets the start whatever its time.
            if (firstStart == 0 || p.startedAt < firstStart) firstStart = p.startedAt;
            if (p.endedAt > lastEnd) lastEnd = p.endedAt;
            if (!(p.digestOk && p.contentOk)) t.bad++;
            if (p.check == PageCheck::None) t.unchecked++;
        }
        // A session that failed after a refusal is counted as refused only, which lets
        // FinalExitCode tell a refusal from a failure.
        if (s->Failed() && s->refused() == 0) t.failed++;
    }
    if (t.pages > 0) {
        t.pageSecondsMean /= t.pages;
        t.streamSecondsMean /= t.pages;
        // Time stamps are in microseconds. Overlapping sessions share this span: pages from 0 to 2
        // s and from 1 to 3 s give 3 s, though their own times add up to 4 s.
        t.transferSeconds = static_cast<double>(lastEnd - firstStart) / 1e6;
    }
    return t;
}

double LinkRatio(const DemoTotals& t) {
    return t.pageBytes > 0 ? static_cast<double>(t.link.bytes) / static_cast<double>(t.pageBytes) : 0.0;
}

// The order is the precedence: a bad page or a failed session outweighs a refusal, so a run with
// one of each ends as EXIT_FAILED.
int FinalExitCode(int loopCode, const DemoTotals& t) {
    if (loopCode != EXIT_OK) return loopCode;
    if (t.bad > 0 || t.failed > 0) return EXIT_FAILED;
    if (t.refused > 0) return EXIT_REFUSED;
    return EXIT_OK;
}

// The arguments must follow the order and types of the format string; a new field has to be added
// at the same place in both. Values that are not known go out as the -1 they hold in DemoTotals.
void PrintJsonSummary(const DemoTotals& t, const ChannelStats& st,
                      const std::vector<std::unique_ptr<ScanSession>>& sessions, int exitCode) {
    std::printf(
        "{\"sessions\":%u,\"pages\":%u,\"pages_bad\":%u,\"page_bytes\":%llu,\"seconds\":%.3f,"
        "\"mib_per_second\":%.2f,\"packets_sent\":%llu,\"packets_received\":%llu,\"polls\":%llu,"
        "\"refused\":%u,\"failed_sessions\":%u,\"link_bytes\":%llu,\"link_ratio\":%.4f,\"link_mbps\":%u,"
        "\"writes_refused\":%llu,\"page_seconds\":%.4f,\"page_seconds_max\":%.4f,\"transfer_seconds\":%.4f,\"stream_"
        "seconds\":%.4f,\"proxy_cpu_"
        "seconds\":%.4f,\"host_peak_mib\":%.1f,\"proxy_peak_mib\":%.1f,"
        "\"exit\":%d,\"results\":[",
        t.sessions, t.pages, t.bad, Ull(t.pageBytes), t.seconds, MibPerSecond(t), Ull(st.packetsSent),
        Ull(st.packetsReceived), Ull(st.polls), t.refused, t.failed, Ull(t.link.bytes), LinkRatio(t), t.linkMbps,
        Ull(t.link.refused), t.pageSecondsMean, t.pageSecondsMax, t.transferSeconds, t.streamSecondsMean,
        t.proxyCpuSeconds, t.hostPeakMib, t.proxyPeakMib, exitCode);
    // Puts the comma before each object but the first, so that an empty session list still gives a
    // valid "[]".
    bool first = true;
    for (auto& s : sessions) {
        std::printf("%s{\"subchannel\":%u,\"pages\":%zu,\"refused\":%u,\"error\":\"%s\"}", first ? "" : ",",
                    s->subchannel(), s->pages().size(), s->refused(), s->error().c_str());
        first = false;
    }
    std::printf("]}\n");
}

void PrintSummary(const DemoTotals& t, const ChannelStats& st,
                  const std::vector<std::unique_ptr<ScanSession>>& sessions, int exitCode) {
    std::printf("\nsummary  %u session%s, %u page%s (%s) in %.2f s, %.1f MiB/s\n", t.sessions, Plural(t.sessions),
                t.pages, Plural(t.pages), SizeText(t.pageBytes).c_str(), t.seconds, MibPerSecond(t));
    std::printf("         %llu packets to the driver, %llu from it, %llu polls; %u request%s refused\n",
                Ull(st.packetsSent), Ull(st.packetsReceived), Ull(st.polls), t.refused, Plural(t.refused));
    PrintLink(t);
    PrintPageFiles(sessions);
    for (auto& s : sessions) {
        // A session without a source name has no source line, and what it negotiated is left out
        // too.
        if (!s->sourceName().empty()) {
            std::string caps;
            for (const std::string& c : s->negotiated()) caps += (caps.empty() ? "" : ", ") + c;
            std::printf("         session %u: source %s; %s\n", s->subchannel(), s->sourceName().c_str(), caps.c_str());
        }
        for (const PageResult& p : s->pages())
            std::printf("         session %u page %u: from %s, %s\n", p.subchannel, p.page, p.source.c_str(),
                        PageVerdict(p));
        if (s->Failed()) std::printf("         session %u: %s\n", s->subchannel(), s->error().c_str());
    }
    // Counts the pages that failed either test, including those that PageVerdict calls broken.
    if (t.bad > 0) std::printf("         %u page%s did not match what the source made\n", t.bad, Plural(t.bad));
    std::printf("result   %s\n", Verdict(exitCode, t));
}

}  // namespace orvan::host
