/*
 * Launches the child program on two pipes and keeps one end of each; Start drops an earlier
 * child's pipes first, and Close ends the child's input.
 */
#include "child.h"

#include "simulator/library_loader.h"

namespace orvan::bench {

namespace {
// Our end must not reach the child, or its input would never end.
platform::OsHandle OwnEnd(platform::OsHandle h) {
    platform::OsHandle dup = platform::kNoHandle;
    // If this fails, the original is closed all the same; Start finds kNoHandle after the launch
    // and gives up.
    if (!platform::HandleDuplicateNonInheritable(h, &dup)) dup = platform::kNoHandle;
    platform::HandleClose(h);
    return dup;
}
}  // namespace

bool Child::Start(const std::string& mode) {
    Close();
    platform::OsHandle inRead, inWrite, outRead, outWrite;
    if (!platform::PipeCreate(&inRead, &inWrite, 0)) return false;
    if (!platform::PipeCreate(&outRead, &outWrite, 0)) {
        platform::HandleClose(inRead);
        platform::HandleClose(inWrite);
        return false;
    }
    toChild_ = OwnEnd(inWrite);
    fromChild_ = OwnEnd(outRead);
    const std::string path = host::ProgramFolder() + "orvan-bench-child.exe";
    const bool started = platform::ProcessLaunch(path.c_str(), mode.c_str(), inRead, outWrite, platform::StdOutput());
    // The child's ends go whether or not it started: while we held outWrite, reading its output
    // would never come to an end.
    platform::HandleClose(inRead);
    platform::HandleClose(outWrite);
    if (!started || toChild_ == platform::kNoHandle || fromChild_ == platform::kNoHandle) {
        Close();
        return false;
    }
    return true;
}

void Child::Close() {
    platform::HandleClose(toChild_);
    platform::HandleClose(fromChild_);
    toChild_ = fromChild_ = platform::kNoHandle;
}

}  // namespace orvan::bench
