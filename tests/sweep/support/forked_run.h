// Runs a piece of work in a forked child with a time limit, so that a crash,
// a hang or a leak in one run stays in that run. The child reports a line of
// text through a pipe; the parent keeps it with how the child ended.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace orvan::test {

struct ForkedResult {
    bool ok = false;    // exited with 0
    bool hung = false;  // killed at the time limit
    int signal = 0;     // the signal that ended it, if any
    int exitCode = -1;
    std::string report;  // what the child wrote
    std::string Describe() const;
};

// The work writes its report to the given descriptor and returns the exit
// code. Up to parallel children run at once; results come in job order.
std::vector<ForkedResult> RunForked(std::size_t jobs, const std::function<int(std::size_t job, int reportFd)>& work,
                                    unsigned parallel, unsigned limitSeconds);

}  // namespace orvan::test
