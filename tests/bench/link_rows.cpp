// The demo as a whole: eight sessions at once beside eight plain pipes, and
// page times over a limited link at each compression level, for three kinds
// of page, with the proxies' CPU time per page. orvan-sim (the shipped one,
// from bin/, one folder above this program) runs as a child
// and its JSON summary is read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child.h"
#include "os.h"
#include "platform/platform.h"
#include "protocol/byte_order.h"
#include "rows.h"
#include "sim_run.h"
#include "sink.h"

namespace orvan::bench {

namespace {

constexpr std::uint32_t kSessions = 8;
// The link rows' page: A4 at 100 dpi in colour, 2.8 MiB, so that a level-0
// page over 20 Mbit/s takes about a second, not ten.
constexpr const char* kLinkPage = "--dpi 100";

bool Fail(const std::string& what) { return FailIn("link", what); }

// The ideal of the eight sessions: eight plain children, each writing the
// same bytes as one page through an anonymous pipe, each read by a plain
// loop on a thread of its own in 1 MiB reads, cut into heap packets of the
// demo's size and joined into one buffer as a host joins a message. MB/s of
// all the bytes, from the first child's first byte to the last byte read.
bool IdealPipes(std::uint32_t bytes, double* mbps, std::string* error) {
    const std::uint32_t perPacket = 2044 - PACKET_HEADER;
    struct Reader {
        Child child;
        std::vector<std::uint8_t> joined;
        std::uint64_t stamp = 0, done = 0;
        bool ok = false;
    };
    // Every child started before the buffers are made: a large process
    // starts children slowly, and they would not run side by side.
    std::vector<Reader> readers(kSessions);
    for (Reader& r : readers) {
        if (!r.child.Start("stream:" + std::to_string(bytes))) {
            *error = "a child did not start";
            return false;
        }
    }
    for (Reader& r : readers) r.joined.resize(bytes);
    std::vector<std::thread> threads;
    for (Reader& r : readers) {
        threads.emplace_back([&r, bytes, perPacket] {
            std::vector<std::uint8_t> buffer(1u << 20);
            std::uint32_t received = 0, filled = 0;
            std::vector<std::uint8_t> pending;  // the packet being cut
            while (received < bytes) {
                const std::int64_t n = RawRead(
                    r.child.output(), buffer.data(),
                    bytes - received < buffer.size() ? bytes - received : static_cast<std::uint32_t>(buffer.size()));
                if (n <= 0) return;
                received += static_cast<std::uint32_t>(n);
                for (std::uint32_t off = 0; off < n;) {
                    const std::uint32_t take = perPacket < n - off ? perPacket : static_cast<std::uint32_t>(n) - off;
                    auto* packet = static_cast<std::uint8_t*>(platform::HeapAlloc(PACKET_HEADER + take));
                    if (!packet) return;
                    std::memcpy(packet + PACKET_HEADER, buffer.data() + off, take);
                    std::memcpy(r.joined.data() + filled, packet + PACKET_HEADER, take);
                    platform::HeapFree(packet);
                    filled += take;
                    off += take;
                }
            }
            r.done = platform::MonotonicMicros();
            const std::uint8_t* tail = r.joined.data() + bytes - 8;
            r.stamp = LoadU32(tail) | (std::uint64_t{LoadU32(tail + 4)} << 32);
            r.ok = filled == bytes;
        });
    }
    for (std::thread& t : threads) t.join();
    std::uint64_t first = 0, last = 0;
    for (const Reader& r : readers) {
        if (!r.ok) {
            *error = "a child's stream broke";
            return false;
        }
        if (first == 0 || r.stamp < first) first = r.stamp;
        if (r.done > last) last = r.done;
    }
    *mbps = last > first ? static_cast<double>(bytes) * kSessions / static_cast<double>(last - first) : 0;
    return true;
}

}  // namespace

bool DemoRows(Table& table) {
    const SimRun sim = RunSim("--sessions " + std::to_string(kSessions));
    if (!sim.ran) return Fail(sim.error);
    const double pageBytes = JsonField(sim.json, "page_bytes"), seconds = JsonField(sim.json, "transfer_seconds");
    const double pages = JsonField(sim.json, "pages");
    double ideal = 0;
    std::string error;
    if (pages != kSessions || !IdealPipes(static_cast<std::uint32_t>(pageBytes / pages), &ideal, &error))
        return Fail(error.empty() ? "the demo did not scan a page a session" : error);
    // Where the time goes: a page's first packet comes once its proxy has it
    // ready; from there on it streams.
    const double stream = JsonField(sim.json, "stream_seconds");
    char note[200];
    std::snprintf(note, sizeof note,
                  "A4 300 dpi colour pages; each page %.0f ms from its first packet to its last (%.0f MB/s a "
                  "session); the whole run %.2f s",
                  stream * 1e3, stream > 0 ? pageBytes / pages / 1e6 / stream : 0, JsonField(sim.json, "seconds"));
    table.Add({"demo, 8 sessions, first transfer to last page", "MB/s", seconds > 0 ? pageBytes / 1e6 / seconds : 0,
               ideal, Goal::RatioAtLeast, 0.8, "", note});
    return true;
}

namespace {

std::string Fixed(double v, const char* format) {
    char b[32];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

}  // namespace

bool LinkRows(Table& table) {
    bool ok = true;
    struct Kind {
        const char* name;
        double levelOneGoal;  // ratio to level 0 over 20 Mbit/s; 0: none but noise's
    } kinds[] = {{"document", 0.2}, {"photo", 0.7}, {"noise", 0}};
    // 0: no limit, the pipe alone, with the demo's own A4 300 dpi page: there
    // compression must keep pace with the transfer, natively (one answer,
    // its pieces made in parallel) and in memory strips (overlapped).
    struct Link {
        std::uint32_t mbps;
        const char* transfer;
    } links[] = {{20, "native"}, {100, "native"}, {0, "native"}, {0, "memory"}};
    for (const Link& l : links) {
        const std::uint32_t mbps = l.mbps;
        const std::string link = mbps ? std::to_string(mbps) + " Mbit/s" : std::string("the pipe, ") + l.transfer;
        const std::string args =
            (mbps ? std::string(kLinkPage) + " --link-mbps " + std::to_string(mbps) : "") + " --transfer " + l.transfer;
        for (const Kind& k : kinds) {
            // Over the pipe, the best of five rounds, each round one run of
            // every level in turn, so that every level meets the machine in
            // the same states (the best of five of one level after another
            // drifted with the machine, under wine by a fifth).
            SimRun best[4];
            std::string failed[4];
            for (int round = 0; round < (mbps ? 1 : 5); ++round) {
                for (std::uint32_t level = 0; level <= 3; ++level) {
                    if (!failed[level].empty()) continue;
                    SimRun sim = RunSim(args + " --compression " + std::to_string(level) + " --page " + k.name);
                    if (!sim.ran)
                        failed[level] = sim.error;
                    else if (!best[level].ran ||
                             JsonField(sim.json, "page_seconds") < JsonField(best[level].json, "page_seconds"))
                        best[level] = std::move(sim);
                }
            }
            double levelZero = 0, cpuZero = 0;
            for (std::uint32_t level = 0; level <= 3; ++level) {
                const SimRun& sim = best[level];
                const std::string name = "page time over " + link + ", " + k.name + ", level " + std::to_string(level);
                if (!failed[level].empty()) {
                    ok = Fail(failed[level]);
                    continue;
                }
                const double seconds = JsonField(sim.json, "page_seconds");
                const double cpu = JsonField(sim.json, "proxy_cpu_seconds") / JsonField(sim.json, "pages");
                const std::string ratio =
                    "link bytes " + Fixed(JsonField(sim.json, "link_ratio"), "%.3f") + " of the page's";
                if (level == 0) {
                    levelZero = seconds;
                    cpuZero = cpu;
                    if (mbps) {
                        const double linkSeconds = JsonField(sim.json, "link_bytes") * 8 / (mbps * 1e6);
                        table.Add({name, "s", seconds, linkSeconds, Goal::None, 0, "",
                                   ratio + "; ideal: its link bytes at the link's rate"});
                    } else {
                        table.Add({name, "s", seconds, 0, Goal::None, 0, "", ratio});
                    }
                } else {
                    Row row{name, "s", seconds, levelZero, Goal::None, 0, "", ratio + "; ideal: level 0"};
                    if (k.levelOneGoal == 0) {
                        row.goal = Goal::RatioAtMost;
                        row.bound = 1.05;
                    } else if (level == 1 && mbps == 20) {
                        row.goal = Goal::RatioAtMost;
                        row.bound = k.levelOneGoal;
                    } else if (level == 1 && mbps == 0) {
                        row.goal = Goal::RatioAtMost;
                        row.bound = 1.5;
                    }
                    table.Add(row);
                }
                if (mbps == 20 && cpu >= 0)
                    table.Add({"proxy CPU per page, " + std::string(k.name) + ", level " + std::to_string(level), "ms",
                               cpu * 1e3, level == 0 ? 0 : cpuZero * 1e3, Goal::None, 0, "",
                               level == 0 ? "the proxies' CPU time over the run" : "ideal: level 0"});
            }
        }
    }
    return ok;
}

}  // namespace orvan::bench
