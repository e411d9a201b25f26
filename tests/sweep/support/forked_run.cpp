/*
 * Spreads the jobs over a fixed number of slots, each holding one forked child and the read end of
 * its pipe. RunForked starts children in free slots, collects their text as it comes and takes end
 * of file on the pipe as the sign that a child is through; Finish then reaps it and frees the
 * slot. A child past its time is killed instead. Results are indexed by job number, so the order
 * of ending does not matter.
 */
#include "forked_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace orvan::test {

namespace {
struct Child {
    pid_t pid = -1;
    int fd = -1;
    std::size_t job = 0;
    timespec started{};
};

double SecondsSince(const timespec& t) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 1.9 s to 3.1 s the sum is 2 - 0.8 = 1.2.
    return static_cast<double>(now.tv_sec - t.tv_sec) + static_cast<double>(now.tv_nsec - t.tv_nsec) / 1e9;
}

bool Start(std::size_t job, const std::function<int(std::size_t, int)>& work, Child* c) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // Its own group: a hung run is ended with everything it started.
        setpgid(0, 0);
        close(fds[0]);
        const int code = work(job, fds[1]);
        close(fds[1]);
        // _exit leaves out the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(code);
    }
    setpgid(pid, pid);
    // End of file comes only when no write end is open, so the parent must drop its own, and
    // before the next fork copies it.
    close(fds[1]);
    c->pid = pid;
    c->fd = fds[0];
    c->job = job;
    clock_gettime(CLOCK_MONOTONIC, &c->started);
    return true;
}

// Reads what is there; true once the child closed its end.
bool Drain(int fd, std::string* out) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) out->append(buf, static_cast<std::size_t>(n));
    return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
}

void Finish(Child& c, bool hung, ForkedResult* r) {
    if (hung) {
        kill(-c.pid, SIGKILL);
        kill(c.pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {}
    close(c.fd);
    r->hung = hung;
    if (WIFEXITED(status)) r->exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && !hung) r->signal = WTERMSIG(status);
    r->ok = !hung && WIFEXITED(status) && r->exitCode == 0;
    c.pid = -1;
}
}  // namespace

std::string ForkedResult::Describe() const {
    std::string s;
    if (hung)
        s = "hung (killed at the time limit)";
    else if (signal)
        s = std::string("crashed: ") + strsignal(signal);
    else if (exitCode != 0)
        s = "failed (exit " + std::to_string(exitCode) + ")";
    else
        s = "passed";
    if (!report.empty()) s += ": " + report;
    return s;
}

std::vector<ForkedResult> RunForked(std::size_t jobs, const std::function<int(std::size_t, int)>& work,
                                    unsigned parallel, unsigned limitSeconds) {
    std::vector<ForkedResult> results(jobs);
    std::vector<Child> running(parallel ? parallel : 1);
    std::size_t next = 0, done = 0;
    while (done < jobs) {
        for (Child& c : running) {
            if (c.pid >= 0 || next >= jobs) continue;
            if (!Start(next, work, &c)) {
                // A job that cannot start counts as done with ok still false; its slot stays free
                // for the next pass.
                results[next].report = "could not fork";
                ++done;
            }
            ++next;
        }
        std::vector<pollfd> fds;
        for (Child& c : running)
            if (c.pid >= 0) fds.push_back({c.fd, POLLIN, 0});
        if (fds.empty()) continue;
        // Wakes after 100 ms at the latest, so that a silent child's time is still checked.
        poll(fds.data(), fds.size(), 100);
        for (Child& c : running) {
            if (c.pid < 0) continue;
            ForkedResult& r = results[c.job];
            pollfd p{c.fd, POLLIN, 0};
            const bool readable = poll(&p, 1, 0) > 0;
            if (readable && Drain(c.fd, &r.report)) {
                Finish(c, false, &r);
                ++done;
            } else if (SecondsSince(c.started) > limitSeconds) {
                Finish(c, true, &r);
                ++done;
            }
        }
    }
    return results;
}

}  // namespace orvan::test
