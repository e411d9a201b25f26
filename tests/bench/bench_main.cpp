// orvan-bench: the driver's speed and memory beside what this machine does
// without it, as one table. --out <file> writes it as JSON too; --only
// stream|roundtrip|channel|demo|link|scan runs one group (for profiling).
#include <cstdio>
#include <cstring>
#include <string>

#include "rows.h"

using namespace orvan::bench;

int main(int argc, char** argv) {
    std::string out, machine, only;
#if defined(_WIN32)
    std::string target = "win32";
#else
    std::string target = sizeof(void*) == 8 ? "linux-x64" : "linux-x86";
#endif
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--out") == 0)
            out = argv[i + 1];
        else if (std::strcmp(argv[i], "--machine") == 0)
            machine = argv[i + 1];
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
        else if (std::strcmp(argv[i], "--target") == 0)
            target = argv[i + 1];
    }
    // Output goes straight out: a long run shows where it is.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Table table;
    bool ok = true;
    struct Group {
        const char* name;
        bool (*rows)(Table&);
    } groups[] = {{"stream", StreamRows}, {"roundtrip", RoundTripRows}, {"channel", ChannelRows}, {"demo", DemoRows}, {"link", LinkRows}, {"scan", ScanRows}, {"rdp", RdpRows}};
    for (const Group& g : groups) {
        if (!only.empty() && only != g.name) continue;
        std::fprintf(stderr, "bench: %s...\n", g.name);
        ok = g.rows(table) && ok;
    }
    std::printf("orvan benchmarks, %s%s%s\n", target.c_str(), machine.empty() ? "" : ", ", machine.c_str());
    table.Print();
    if (!out.empty() && !table.WriteJson(out, target, machine)) {
        std::fprintf(stderr, "bench: cannot write %s\n", out.c_str());
        ok = false;
    }
    return ok ? 0 : 1;
}
