// orvan-rdp-test-server: an RDP server on 127.0.0.1 for the tests and the
// demo. It takes one client (xfreerdp with the plug-in), opens the channel
// "QELTWN " and runs the simulator's server half and scan sessions over it:
// the same requests and page checks as orvan-sim, across a real connection.
//   orvan-rdp-test-server --port-file F --cert C --key K [--drop-mid-page] [orvan-sim scan options]
//   ... --ideal-bytes N [--mark-dir D]: the bench's ideal, N bytes from the
//   plain plug-in of tests/bench/rdp_ideal
//   ... --relay-port-file F: the whole chain, a data source's channel relayed
//   to the client (bridge_relay.h)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/byte_order.h"
#include "protocol/twain_message.h"
#include "bridge_relay.h"
#include "rdp_peer.h"
#include "simulator/demo_options.h"
#include "simulator/demo_summary.h"
#include "simulator/page_checker.h"
#include "simulator/proxy_settings.h"
#include "simulator/scan_session.h"
#include "simulator/server_channel.h"

using namespace orvan;
using namespace orvan::host;

namespace {

// The options this server takes itself; whatever main does not recognise goes on to the parser of
// orvan-sim's options.
struct ServerOptions {
    std::string portFile, certificate, key;
    bool dropMidPage = false;
    std::uint32_t acceptSeconds = 60;
    // The bench: the ideal's bytes to ask for, and where to mark the start
    // and end of the transfer for whoever samples the client.
    std::uint32_t idealBytes = 0;
    std::string markDir;
    // The whole chain: where to say the port a data source relays through.
    std::string relayPortFile;
};

// Touches markDir/name, then (for "ended") gives the sampler a moment to
// answer with markDir/sampled.
void Mark(const ServerOptions& so, const char* name) {
    if (so.markDir.empty()) return;
    if (std::FILE* f = std::fopen((so.markDir + "/" + name).c_str(), "w")) std::fclose(f);
    if (std::strcmp(name, "ended") != 0) return;
    // Waits at most three seconds, so a sampler that never answers delays the run but does not
    // hang it.
    const std::uint64_t until = platform::MonotonicMicros() + 3000000;
    struct stat st;
    while (stat((so.markDir + "/sampled").c_str(), &st) != 0 && platform::MonotonicMicros() < until)
        platform::SleepMillis(10);
}

// Counts what the ideal plug-in writes.
class ByteCounter : public PacketReceiver {
public:
    void Receive(const std::uint8_t*, std::uint32_t length) override {
        bytes += length;
        lastAt = platform::MonotonicMicros();
    }
    // lastAt is when the latest packet came. RunIdeal measures up to it, so the wait in
    // Mark("ended") is not part of the result.
    std::uint64_t bytes = 0, lastAt = 0;
};

// Asks the plug-in for bytes twice, a few to warm the connection up and then the measured amount,
// and prints the seconds as JSON. Both waits have a limit and stop early if the client goes; too
// few measured bytes give EXIT_FAILED.
int RunIdeal(const ServerOptions& so, rdptest::RdpPeer& peer) {
    // The request is 8 bytes: the letters IDEA, then the number of bytes wanted as a u32.
    host::Bytes ask(8);
    std::memcpy(ask.data(), "IDEA", 4);
    StoreU32(&ask[4], so.idealBytes);
    // First a few bytes, so that the connection has settled when the
    // measured ones are asked for.
    host::Bytes warm = ask;
    StoreU32(&warm[4], 8);
    ByteCounter warmth;
    peer.Send(warm);
    const std::uint64_t warmUntil = platform::MonotonicMicros() + 20000000;
    while (warmth.bytes < 8 && platform::MonotonicMicros() < warmUntil)
        if (peer.Poll(warmth) < 0) break;
    // A counter of its own, so that the warm-up's bytes are not taken for measured ones.
    ByteCounter counter;
    Mark(so, "started");
    // Taken after the mark and just before the request, so that touching the file is not timed but
    // the request's way to the client is.
    const std::uint64_t startedAt = platform::MonotonicMicros();
    peer.Send(ask);
    while (counter.bytes < so.idealBytes && platform::MonotonicMicros() - startedAt < 120000000)
        if (peer.Poll(counter) < 0) break;
    Mark(so, "ended");
    if (counter.bytes < so.idealBytes) {
        std::fprintf(stderr, "orvan-rdp-test-server: the ideal plug-in sent %llu of %u bytes\n",
                     static_cast<unsigned long long>(counter.bytes), so.idealBytes);
        return EXIT_FAILED;
    }
    std::printf("{\"ideal_seconds\":%.6f,\"bytes\":%llu}\n", static_cast<double>(counter.lastAt - startedAt) / 1e6,
                static_cast<unsigned long long>(counter.bytes));
    return EXIT_OK;
}


// True for no sessions at all, in which case main's loop does not run.
bool AllDone(const std::vector<std::unique_ptr<ScanSession>>& sessions) {
    for (auto& s : sessions)
        if (!s->Done()) return false;
    return true;
}

// The format may use none, one or both of the texts, as printf ignores arguments left over. The
// flush lets a reader at the other end of a pipe see each line as it happens.
void Say(const DemoOptions& o, const char* fmt, const std::string& a = {}, const std::string& b = {}) {
    if (o.quiet) return;
    std::printf(fmt, a.c_str(), b.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions so;
    // Starts with the program's name, because the parser expects an argument list shaped like
    // main's.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it. With none left it returns false, so the
        // option's test fails and the argument ends up in rest, for the other parser to judge.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        if (a == "--port-file" && value(&so.portFile)) continue;
        if (a == "--cert" && value(&so.certificate)) continue;
        if (a == "--key" && value(&so.key)) continue;
        std::string number;
        if (a == "--ideal-bytes" && value(&number)) {
            so.idealBytes = static_cast<std::uint32_t>(std::strtoul(number.c_str(), nullptr, 10));
            continue;
        }
        if (a == "--mark-dir" && value(&so.markDir)) continue;
        if (a == "--relay-port-file" && value(&so.relayPortFile)) continue;
        if (a == "--drop-mid-page") {
            so.dropMidPage = true;
            continue;
        }
        rest.push_back(argv[i]);
    }
    DemoOptions o;
    std::string message;
    if (!ParseDemoOptions(static_cast<int>(rest.size()), rest.data(), &o, &message) || so.portFile.empty() ||
        so.certificate.empty() || so.key.empty()) {
        std::fprintf(stderr, "%s\nusage: orvan-rdp-test-server --port-file F --cert C --key K [--drop-mid-page] "
                             "[orvan-sim scan options]\n", message.c_str());
        return EXIT_SETUP;
    }

    // The proxies run on the client: their settings are written here for it
    // to be pointed at (ORVAN_PROXY_CONFIG, SANE_CONFIG_DIR).
    mkdir(o.scan.outDir.c_str(), 0755);
    std::string error;
    // Only when no device is named: a given device is one of the client's own, which this
    // configuration would not describe.
    if (o.sane && o.scan.device.empty()) {
        const std::string saneDir = o.scan.outDir + "/sane";
        mkdir(saneDir.c_str(), 0755);
        if (!InstallTestSaneConfig(saneDir, &error)) {
            std::fprintf(stderr, "orvan-rdp-test-server: %s\n", error.c_str());
            return EXIT_SETUP;
        }
    }
    if (!InstallProxySettings(o.scan.outDir, o.proxy, &error)) {
        std::fprintf(stderr, "orvan-rdp-test-server: %s\n", error.c_str());
        return EXIT_SETUP;
    }

    rdptest::RdpPeer peer;
    const std::uint16_t port = peer.Listen(&error);
    // The port file is written once the port is known, so its appearance tells the test that a
    // client can be started. Port 0 means Listen failed and has set the error.
    if (port == 0 || !rdptest::WritePortFile(so.portFile, port)) {
        std::fprintf(stderr, "orvan-rdp-test-server: %s\n", port ? "cannot write the port file" : error.c_str());
        return EXIT_SETUP;
    }
    Say(o, "listen   127.0.0.1:%s\n", std::to_string(port));
    if (!peer.Accept(so.certificate, so.key, so.acceptSeconds, &error)) {
        std::fprintf(stderr, "orvan-rdp-test-server: %s\n", error.c_str());
        return EXIT_SETUP;
    }
    Say(o, "connect  %s joined the channel \"QELTWN \"\n", peer.ClientName());
    // The bench and the relay take the connection over here, before the server half binds: in
    // both, the other side is not served by the sessions below. If both are asked for, the bench
    // wins.
    if (so.idealBytes > 0) return RunIdeal(so, peer);
    if (!so.relayPortFile.empty()) {
        rdptest::RelayStats stats;
        const bool ok = rdptest::RelayDataSource(peer, so.relayPortFile, 180, &stats, &error);
        std::printf("relay    %llu packets to the client, %llu (%s) back to the data source%s%s\n",
                    static_cast<unsigned long long>(stats.framesToClient),
                    static_cast<unsigned long long>(stats.framesToDataSource), SizeText(stats.bytesToDataSource).c_str(),
                    ok ? "" : "; ", ok ? "" : error.c_str());
        // A relay that ended cleanly still fails if the client sent nothing back, since then no
        // scan can have taken place.
        return ok && stats.framesToDataSource > 0 ? EXIT_OK : EXIT_FAILED;
    }

    ServerChannel server(peer, o.requestPiece);
    Capabilities requested, offered;
    requested.compressionLevel = o.compression;
    if (!server.Bind(requested, &offered, 20000000)) {
        std::fprintf(stderr, "orvan-rdp-test-server: the client's driver gave no BIND_RESPONSE\n");
        return EXIT_FAILED;
    }
    Say(o, "bind     committed, compression %s%s\n", std::to_string(offered.compressionLevel));

    SessionEvents events;
    // Holds o by reference, which is fine as o lives until main returns, longer than the sessions
    // that call this.
    events.page = [&o](const PageResult& p) {
        if (o.quiet) return;
        std::printf("  [s%u] page %u from %s: %ux%u, %u bits, %s, %s\n", p.subchannel, p.page, p.source.c_str(),
                    p.width, p.height, p.bitsPerPixel, SizeText(p.bytes).c_str(), PageVerdict(p));
        std::fflush(stdout);
    };
    // Declared before the sessions, which keep a pointer to it: locals are destroyed in reverse
    // order, so the sessions go first.
    PageChecker checker(1);
    std::vector<std::unique_ptr<ScanSession>> sessions;
    for (std::uint32_t i = 0; i < o.sessions; ++i) {
        // Each session works on its own copy with its own window, seed and subchannel. With a
        // first subchannel of 5 and three sessions they get 5, 6 and 7, and the subchannel is what
        // sends a message to its session below.
        ScanOptions scan = o.scan;
        scan.serverWindow = o.scan.serverWindow + i;
        scan.seed = o.scan.seed + i;
        sessions.push_back(std::make_unique<ScanSession>(o.firstSubchannel + i, scan, server, events, &checker));
    }
    Mark(so, "started");
    const std::uint64_t startedAt = platform::MonotonicMicros();
    for (auto& s : sessions) s->Start();

    int exitCode = EXIT_OK;
    bool dropped = false;
    std::uint64_t lastProgress = startedAt, lastBytes = 0;
    // One round takes what has come from the client, hands over the pages whose check is finished,
    // gives the messages to their sessions, and then looks at the cut and the timeout.
    while (!AllDone(sessions)) {
        if (server.Poll() < 0) {
            std::fprintf(stderr, "orvan-rdp-test-server: the client left\n");
            exitCode = EXIT_FAILED;
            break;
        }
        bool moved = checker.DeliverFinished();
        while (server.HasMessage()) {
            ReceivedMessage m = server.TakeMessage();
            moved = true;
            // A shorter payload is dropped before its subchannel is read from it. It still counts
            // as movement for the timeout.
            if (m.payload.size() < 20) continue;
            const std::uint32_t sub = PayloadSubchannel(m.payload.data());
            for (auto& s : sessions)
                if (s->subchannel() == sub) {
                    // The message is moved into the session, so the search has to stop here; m
                    // must not be used again. A message whose subchannel no session has is
                    // dropped.
                    s->OnMessage(std::move(m));
                    break;
                }
        }
        if (so.dropMidPage) {
            std::uint32_t total = 0;
            const std::uint64_t got = server.PartialBytes(sessions.front()->subchannel(), &total);
            // Cuts inside a message of 256 KiB or more, which leaves small answers alone, once
            // half of it is there: one of 1 MiB is cut at 512 KiB or a little later. Only the
            // first session is watched.
            if (total >= 256 * 1024 && got >= total / 2) {
                Say(o, "drop     the connection cut with %s of the page's %s\n", SizeText(got), SizeText(total));
                peer.Drop();
                dropped = true;
                break;
            }
        }
        const std::uint64_t now = platform::MonotonicMicros();
        // Bytes count as progress as well as whole messages, so a large page arriving slowly does
        // not time out. Nor does a run whose pages are still with the checker, as the branch below
        // needs none pending.
        if (moved || server.stats().bytesReceived != lastBytes) {
            lastProgress = now;
            lastBytes = server.stats().bytesReceived;
        } else if (checker.Pending() == 0 && now - lastProgress > std::uint64_t{o.timeoutSeconds} * 1000000u) {
            for (auto& s : sessions)
                if (!s->Done())
                    std::fprintf(stderr, "orvan-rdp-test-server: session %u timed out waiting for %s\n",
                                 s->subchannel(), s->WaitingFor().c_str());
            exitCode = EXIT_TIMEOUT;
            break;
        }
    }
    Mark(so, "ended");
    // Here the cut is the purpose, so having made it is the success, whatever the sessions have
    // reached, and no totals are printed.
    if (so.dropMidPage) {
        if (!dropped) std::fprintf(stderr, "orvan-rdp-test-server: no page came to cut in the middle of\n");
        return dropped ? EXIT_OK : EXIT_FAILED;
    }
    const double seconds = static_cast<double>(platform::MonotonicMicros() - startedAt) / 1e6;
    DemoTotals totals = CountResults(sessions, seconds);
    totals.link.bytes = peer.bytesIn();
    // Joins how the loop ended with what the sessions' results say, so that a run that ended in
    // order can still fail on its pages.
    exitCode = FinalExitCode(exitCode, totals);
    if (o.json)
        PrintJsonSummary(totals, server.stats(), sessions, exitCode);
    else
        PrintSummary(totals, server.stats(), sessions, exitCode);
    return exitCode;
}
