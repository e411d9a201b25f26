// orvan-sim run as a child of the benchmarks, its one-line JSON summary
// read back.
#pragma once

#include <string>

namespace orvan::bench {

struct SimRun {
    bool ran = false;  // it ran and every page arrived intact
    std::string json;
    std::string error;
};

// A number of orvan-sim's JSON summary; -1 when it is not there.
double JsonField(const std::string& json, const char* name);
// orvan-sim with args (and --json --no-files).
SimRun RunSim(const std::string& args);
// Over the pipe a page takes a fraction of a second, and what else the
// machine runs moves one run by a tenth: the best page time of five.
SimRun RunSimBest(const std::string& args, int runs = 5);

}  // namespace orvan::bench
