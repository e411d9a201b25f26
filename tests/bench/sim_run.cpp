/*
 * Runs the simulator as a child process, judges each run by its exit code and JSON summary, and
 * can repeat it to keep the fastest.
 */
#include "sim_run.h"

#include <cstdlib>
#include <utility>

#include "packaging/support/run_program.h"
#include "simulator/library_loader.h"

namespace orvan::bench {

// Takes the first match of the quoted name with its colon directly behind; strtod then stops at
// the comma or brace after the number.
double JsonField(const std::string& json, const char* name) {
    const std::string key = std::string("\"") + name + "\":";
    const std::size_t at = json.find(key);
    if (at == std::string::npos) return -1;
    return std::strtod(json.c_str() + at + key.size(), nullptr);
}

SimRun RunSim(const std::string& args) {
    const std::string out = host::ProgramFolder() + "bench-out";
    const std::string command = testing::Quoted(host::ProgramFolder() + "../orvan-sim" + testing::EXE) +
                                " --json --no-files --out " + testing::Quoted(out) + " " + args + " 2>&1";
    const testing::ProgramRun r = testing::RunProgram(command);
    SimRun s;
    s.json = r.out;
    // A summary without pages_bad yields -1, so it fails here too.
    s.ran = r.exit == 0 && JsonField(r.out, "pages_bad") == 0;
    if (!s.ran) s.error = "orvan-sim " + args + " ended with " + std::to_string(r.exit) + ": " + r.out.substr(0, 300);
    return s;
}

SimRun RunSimBest(const std::string& args, int runs) {
    SimRun best;
    for (int i = 0; i < runs; ++i) {
        SimRun run = RunSim(args);
        if (!run.ran) return run;
        // best.ran is false until one run succeeds, so the first is kept uncompared.
        if (!best.ran || JsonField(run.json, "page_seconds") < JsonField(best.json, "page_seconds"))
            best = std::move(run);
    }
    return best;
}

}  // namespace orvan::bench
