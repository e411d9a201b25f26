/*
 * Turns the command line into DemoOptions. ParseDemoOptions walks the arguments from left to
 * right, storing each value after checking its form or range. Only then does it test which options
 * go together, since that needs the whole line, and derive the proxy's source settings and the
 * kind of page check. A false return carries text for the user in *message, either a complaint or
 * the usage from DemoUsage.
 */
#include "demo_options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace orvan::host {

namespace {
// Base 0 lets numbers be written as 0x10 (16) or 010 (8). The text must be used up to its end, so
// "12x" fails. "-1" wraps to the largest 64-bit value and an overlong number is clamped to it, so
// both fail against hi; hi has 32 bits, which keeps the final cast lossless.
bool Number(const char* text, std::uint32_t lo, std::uint32_t hi, std::uint32_t* out) {
    // The text is null when an option that needs a number is the last argument.
    if (!text || !*text) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (*end != 0 || v < lo || v > hi) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}
}  // namespace

// The defaults and ranges here are only text. The parser assigns no defaults, so those come from
// what DemoOptions holds on entry, and the ranges are repeated in the need calls below; a change
// to either has to be made in both places.
std::string DemoUsage() {
    return "usage: orvan-sim [options]\n"
           "  Plays the host engine and the server side of a remote session against the real\n"
           "  driver, and scans pages through it with real QelTwnPa.exe proxies.\n"
           "  --sessions N       TWAIN sessions at once, each its own Subchannel and proxy (1)\n"
           "  --pages N          pages per session (1)\n"
           "  --paper NAME       a4, letter or a5 (a4)\n"
           "  --dpi N            resolution in dpi, 1 to 9600; the source's nearest is taken\n"
           "                     (300)\n"
           "  --gray             8-bit gray pages instead of 24-bit colour\n"
           "  --bw               black-and-white pages (1 bit)\n"
           "  --source NAME      virtual (the generated test page), sane, or dsm (the installed\n"
           "                     TWAIN source manager, Windows) (virtual)\n"
           "  --device NAME      which scanner to use. With --source sane: a device of the\n"
           "                     system's SANE configuration, as scanimage -L names it (without\n"
           "                     --device: SANE's test backend, configured privately). With\n"
           "                     --source dsm: a TWAIN source (without: the first listed)\n"
           "  --sane-option NAME=VALUE  a device option the proxy sets (repeatable)\n"
           "  --transfer KIND    native (one DIB a page) or memory (strips) (native)\n"
           "  --native-piece N   a native page streams while it is scanned, at most N bytes\n"
           "                     a message; 0: the page in one answer (1048576)\n"
           "  --feeder           scan every page the document feeder holds\n"
           "  --show-ui          ask for the source's own dialog (scan or cancel there)\n"
           "  --client-window H  the host's window (its handle) that the first session's\n"
           "                     server window is shown as: a source's dialog opens over it\n"
           "  --page KIND        what the virtual scanner shows: pattern, document, photo or\n"
           "                     noise (pattern)\n"
           "  --second-source KIND  the proxies offer a second virtual scanner, whose pages\n"
           "                     show KIND\n"
           "  --compression N    the compression level the server asks for, 0 to 3 (0)\n"
           "  --check-with-scanimage  compare each SANE page with what scanimage writes\n"
           "  --seed N           seed of the generated pages\n"
           "  --packet-size N    the host's largest packet, 44 to 65539 (2048)\n"
           "  --request-piece N  payload bytes per request packet the server sends (2000)\n"
           "  --grant | --deny | --ask   the host's access decision: always, never, or ask here\n"
           "  --out DIR          where received pages go (out)\n"
           "  --format png|bmp   pages as PNG pictures, or as the DIB's own bytes in .bmp (png)\n"
           "  --no-files         check pages but write no files\n"
           "  --digest-only      check each streamed native page by its digest as it arrives and\n"
           "                     keep none of it (no files; for memory under many sessions)\n"
           "  --max-host-mib N   fail when this process's resident peak went above N MiB\n"
           "  --max-proxy-mib N  fail when a proxy's resident peak went above N MiB (Linux)\n"
           "  --timeout SEC      longest wait for any answer (60)\n"
           "  --link-mbps N      a link of N Mbit/s to the server: the host refuses writes\n"
           "                     beyond it (unlimited)\n"
           "  --poll-ms N        poll the driver every N ms, as a host on a timer (as fast as\n"
           "                     anything moves)\n"
           "  --quiet            summary only;  --json  the summary as JSON\n"
           "  --trace            print the driver's trace events as they happen (Linux)\n"
           "  --trace-file FILE  capture the driver's trace events in FILE, for orvan-trace (Linux)\n"
           "  --driver PATH      the driver to load (the one beside this program)\n"
           "  --bridge           carry the channel over loopback TCP to a data source under test\n"
           "                     instead of playing the server side\n"
           "  --bridge-port N    the port to listen on (any free one)\n"
           "  --bridge-port-file FILE  write the chosen port to FILE\n"
           "  --bridge-connections N   end after N connections (serve until killed)\n"
           "  --bridge-fault F   mute-after:N (stop answering after N packets), drop-after:N\n"
           "  --bridge-parent PID  end once the process PID has ended\n"
           "                     (close the connection after N packets)\n"
           "  --target NAME      accepted for ./run; the build picks the target\n"
           "  --version          print the version\n";
}

// Options are stored as they are met, so after a false return *o may be partly filled. When two
// options set the same field the later one wins: "--gray --bw" ends with pixelType 0.
bool ParseDemoOptions(int argc, char** argv, DemoOptions* o, std::string* message) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Only a look ahead; null behind the last argument. A branch that uses v must also step i
        // past it, or the value would be read as the next option.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Reads the value and, on success, steps i past it, so a branch that calls need must not
        // advance i again. The complaint is built from the same bounds that are checked, so the
        // two cannot drift apart.
        auto need = [&](std::uint32_t lo, std::uint32_t hi, std::uint32_t* out) {
            if (!Number(v, lo, hi, out)) {
                *message = std::string(a) + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi);
                return false;
            }
            ++i;
            return true;
        };
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            *message = DemoUsage();
            // Help takes the same way out as an error; only the message differs.
            return false;
        } else if (!std::strcmp(a, "--sessions")) {
            if (!need(1, 64, &o->sessions)) return false;
        } else if (!std::strcmp(a, "--pages")) {
            if (!need(1, 1000, &o->scan.pages)) return false;
        } else if (!std::strcmp(a, "--dpi")) {
            if (!need(1, 9600, &o->scan.dpi)) return false;
        } else if (!std::strcmp(a, "--seed")) {
            // The full 32-bit range is allowed, 0 included.
            if (!need(0, 0xFFFFFFFF, &o->scan.seed)) return false;
        } else if (!std::strcmp(a, "--packet-size")) {
            if (!need(44, 65539, &o->largestPacket)) return false;
        } else if (!std::strcmp(a, "--request-piece")) {
            if (!need(1, 65509, &o->requestPiece)) return false;
        } else if (!std::strcmp(a, "--timeout")) {
            if (!need(1, 3600, &o->timeoutSeconds)) return false;
        } else if (!std::strcmp(a, "--link-mbps")) {
            if (!need(1, 100000, &o->linkMbps)) return false;
        } else if (!std::strcmp(a, "--native-piece")) {
            // The upper bound is 16777216 bytes; 0 is let through because it asks for the page in
            // one answer.
            if (!need(0, 16u << 20, &o->scan.nativePiece)) return false;
        } else if (!std::strcmp(a, "--poll-ms")) {
            if (!need(1, 1000, &o->pollMs)) return false;
        } else if (!std::strcmp(a, "--paper")) {
            // The comma operator stores the message first and then makes the result false; the
            // same form is used for the other complaints below.
            if (!v) return *message = "--paper takes a4, letter or a5", false;
            if (!std::strcmp(v, "a4"))
                o->scan.paper = 1;
            else if (!std::strcmp(v, "letter"))
                o->scan.paper = 3;
            else if (!std::strcmp(v, "a5"))
                o->scan.paper = 5;
            else
                return *message = "--paper takes a4, letter or a5", false;
            ++i;
        } else if (!std::strcmp(a, "--out")) {
            if (!v) return *message = "--out takes a folder", false;
            o->scan.outDir = v;
            ++i;
        } else if (!std::strcmp(a, "--format")) {
            // v may be null here, so each comparison tests it first; a missing value ends in the
            // same complaint as a wrong one.
            if (v && !std::strcmp(v, "png"))
                o->scan.format = PageFormat::Png;
            else if (v && !std::strcmp(v, "bmp"))
                o->scan.format = PageFormat::Bmp;
            else
                return *message = "--format takes png or bmp", false;
            ++i;
        } else if (!std::strcmp(a, "--driver")) {
            if (!v) return *message = "--driver takes a path", false;
            o->driver = v;
            ++i;
        } else if (!std::strcmp(a, "--target")) {
            if (!v) return *message = "--target takes a preset name", false;
            // The value has to be there, but it is stored nowhere; it is only stepped over.
            ++i;
        } else if (!std::strcmp(a, "--source")) {
            // strcmp gives nonzero for a difference, so this refuses a name that differs from all
            // three.
            if (!v || (std::strcmp(v, "virtual") && std::strcmp(v, "sane") && std::strcmp(v, "dsm")))
                return *message = "--source takes virtual, sane or dsm", false;
            // Both flags are written each time, so a repeated --source replaces the earlier one:
            // "--source sane --source dsm" leaves only dsm set, and virtual clears both.
            o->sane = !std::strcmp(v, "sane");
            o->dsm = !std::strcmp(v, "dsm");
            ++i;
        } else if (!std::strcmp(a, "--device")) {
            // An empty name is refused because an empty device means, further down, that none was
            // given.
            if (!v || !*v) return *message = "--device takes a device name", false;
            o->scan.device = v;
            ++i;
        } else if (!std::strcmp(a, "--sane-option")) {
            // Splits at the first equals sign, so the value may hold more of them: "a=b=c" gives
            // the name a and the value b=c.
            const char* eq = v ? std::strchr(v, '=') : nullptr;
            // A name of letters, digits and dashes: it becomes a settings key.
            bool nameOk = eq && eq != v;
            // The cast is needed because isalnum is undefined for negative char values, which
            // bytes above 127 can be.
            for (const char* c = v; nameOk && c < eq; ++c)
                nameOk = std::isalnum(static_cast<unsigned char>(*c)) || *c == '-';
            // nameOk is tested first, since eq may be null and is read right after. "mode=" fails
            // for its empty value, "=Gray" for its empty name.
            if (!nameOk || !eq[1] || std::strchr(v, '\n')) return *message = "--sane-option takes NAME=VALUE", false;
            // Repeated options are kept in the order given, and the same name may appear twice.
            o->scan.saneOptions.emplace_back(std::string(v, eq), std::string(eq + 1));
            ++i;
        } else if (!std::strcmp(a, "--transfer")) {
            if (!v || (std::strcmp(v, "memory") && std::strcmp(v, "native")))
                return *message = "--transfer takes memory or native", false;
            o->scan.memoryTransfer = !std::strcmp(v, "memory");
            ++i;
        } else if (!std::strcmp(a, "--second-source")) {
            // Needed only for the name check; the proxy gets the text itself.
            twain::PageKind kind;
            if (!v || !twain::PageKindFromName(v, &kind))
                return *message = "--second-source takes pattern, document, photo or noise", false;
            o->proxy.virtualSecond = v;
            ++i;
        } else if (!std::strcmp(a, "--page")) {
            // The check also fills scan.page, and the proxy gets the same name as text below, so
            // both sides work from one page kind.
            if (!v || !twain::PageKindFromName(v, &o->scan.page))
                return *message = "--page takes pattern, document, photo or noise", false;
            o->proxy.virtualPage = v;
            ++i;
        } else if (!std::strcmp(a, "--compression")) {
            // The option's field has 16 bits while need writes 32, so the number passes through a
            // local; the range up to 3 makes the cast lossless.
            std::uint32_t n = 0;
            if (!need(0, 3, &n)) return false;
            o->compression = static_cast<std::uint16_t>(n);
        } else if (!std::strcmp(a, "--feeder")) {
            o->scan.feeder = true;
        } else if (!std::strcmp(a, "--client-window")) {
            // Starts at 1, so a handle of 0 cannot be given.
            if (!need(1, 0xFFFFFFFF, &o->clientWindow)) return false;
        } else if (!std::strcmp(a, "--show-ui")) {
            o->scan.showUI = true;
        } else if (!std::strcmp(a, "--check-with-scanimage")) {
            o->checkWithScanimage = true;
        } else if (!std::strcmp(a, "--bw")) {
            o->scan.pixelType = 0;
        } else if (!std::strcmp(a, "--gray")) {
            o->scan.pixelType = 1;
        } else if (!std::strcmp(a, "--max-host-mib")) {
            // The limit is counted in MiB, so the largest value, 1048576, stands for 1 TiB.
            if (!need(1, 1u << 20, &o->maxHostMib)) return false;
        } else if (!std::strcmp(a, "--max-proxy-mib")) {
            if (!need(1, 1u << 20, &o->maxProxyMib)) return false;
        } else if (!std::strcmp(a, "--digest-only")) {
            o->scan.digestOnly = true;
            // Nothing in this parser turns writing back on, so --digest-only rules out files
            // wherever it stands on the line.
            o->scan.writeFiles = false;
        } else if (!std::strcmp(a, "--no-files")) {
            o->scan.writeFiles = false;
        } else if (!std::strcmp(a, "--grant")) {
            o->access = AccessPolicy::Grant;
        } else if (!std::strcmp(a, "--deny")) {
            o->access = AccessPolicy::Deny;
        } else if (!std::strcmp(a, "--ask")) {
            o->access = AccessPolicy::Ask;
        } else if (!std::strcmp(a, "--quiet")) {
            o->quiet = true;
        } else if (!std::strcmp(a, "--json")) {
            o->json = true;
            // JSON output implies quiet, and no later option undoes it.
            o->quiet = true;
        } else if (!std::strcmp(a, "--trace")) {
            o->trace = true;
        } else if (!std::strcmp(a, "--trace-file")) {
            if (!v) return *message = "--trace-file takes a file name", false;
            o->traceFile = v;
            ++i;
        } else if (!std::strcmp(a, "--version")) {
            // Only sets a flag: the rest of the line is still parsed, and a wrong option behind it
            // still fails.
            o->version = true;
        } else if (!std::strcmp(a, "--bridge")) {
            o->bridge = true;
        } else if (!std::strcmp(a, "--bridge-port")) {
            // 0 is allowed and leaves the choice of a free port to the system.
            if (!need(0, 65535, &o->bridgePort)) return false;
        } else if (!std::strcmp(a, "--bridge-parent")) {
            // Starts at 1 because the bridge takes a parent of 0 to mean that no process is
            // watched.
            if (!need(1, 0x7FFFFFFF, &o->bridgeParent)) return false;
        } else if (!std::strcmp(a, "--bridge-connections")) {
            if (!need(0, 1000000, &o->bridgeConnections)) return false;
        } else if (!std::strcmp(a, "--bridge-port-file")) {
            if (!v) return *message = "--bridge-port-file takes a file name", false;
            o->bridgePortFile = v;
            ++i;
        } else if (!std::strcmp(a, "--bridge-fault")) {
            // Only the prefix is tested here. "mute-after:x" gets through this line; it is
            // ParseBridgeFault that refuses a bad number.
            if (!v || (std::strncmp(v, "mute-after:", 11) != 0 && std::strncmp(v, "drop-after:", 11) != 0))
                return *message = "--bridge-fault takes mute-after:N or drop-after:N", false;
            o->bridgeFault = v;
            ++i;
        } else {
            *message = std::string("unknown option ") + a + "\n" + DemoUsage();
            return false;
        }
    }
    // Done after the loop so that the order on the line does not matter: --sane-option may come
    // before --source sane.
    if (!o->sane && (!o->scan.saneOptions.empty() || o->checkWithScanimage))
        return *message = "--sane-option and --check-with-scanimage go with --source sane", false;
    // The virtual source has no devices to choose from, so a name given with it is refused rather
    // than ignored.
    if (!o->sane && !o->dsm && !o->scan.device.empty())
        return *message = "--device goes with --source sane or dsm", false;
    // What an installed source will scan is not known beforehand, so there is no expected page to
    // compare with.
    if (o->dsm) {
        o->proxy.sources = {"twain"};
        o->scan.check = PageCheck::None;
    }
    if (o->sane) {
        // The test backend's own default is a black page, which shows
        // nothing: a picture with structure unless one was asked for.
        bool picture = false;
        // True as soon as one of the user's options names the picture, whatever its value.
        for (const auto& kv : o->scan.saneOptions) picture = picture || kv.first == "test-picture";
        // Applies only without a named device, since a real scanner need not know this option. It
        // goes in front, so a lone "mode=Gray" becomes test-picture followed by mode.
        if (o->scan.device.empty() && !picture)
            o->scan.saneOptions.insert(o->scan.saneOptions.begin(), {"test-picture", "Color pattern"});
        o->proxy.sources = {"sane"};
        // Copied after the insert above, so the proxy gets the default picture too and both lists
        // stay equal.
        o->proxy.saneOptions = o->scan.saneOptions;
        // A SANE page is compared only when scanimage was asked for as the reference; otherwise
        // its content goes unchecked.
        o->scan.check = o->checkWithScanimage ? PageCheck::Scanimage : PageCheck::None;
    }
    return true;
}

}  // namespace orvan::host
