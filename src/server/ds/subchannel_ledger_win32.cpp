// The session's ledger of Subchannels: a small text file in the user's temp
// folder, one per session, a line per Subchannel ("process-id
// creation-time subchannel"), guarded by a mutex of the session. A process
// is known by its id and its creation time, since ids are used again.
#include "server/ds/subchannel_ledger_win32.h"

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace orvan::ds {

namespace {

std::uint64_t Ticks(const FILETIME& t) { return std::uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime; }

std::uint64_t CreationOf(HANDLE process) {
    FILETIME created, exited, kernel, user;
    return GetProcessTimes(process, &created, &exited, &kernel, &user) ? Ticks(created) : 0;
}

bool Alive(std::uint32_t pid, std::uint64_t created) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE && CreationOf(h) == created;
    CloseHandle(h);
    return alive;
}

}  // namespace

struct FileLedger::Entry {
    std::uint32_t pid;
    std::uint64_t created;
    std::uint32_t subchannel;
};

FileLedger::FileLedger() : pid_(GetCurrentProcessId()), created_(CreationOf(GetCurrentProcess())) {
    DWORD session = 0;
    ProcessIdToSessionId(pid_, &session);
    char temp[MAX_PATH];
    const DWORD n = GetTempPathA(sizeof temp, temp);
    if (n > 0 && n < sizeof temp) path_ = std::string(temp) + "orvan.ds.session" + std::to_string(session) + ".subchannels";
    // Local\: the session's own name space.
    mutex_ = CreateMutexA(nullptr, FALSE, "Local\\orvan.ds.subchannels");
}

FileLedger::~FileLedger() {
    if (mutex_) CloseHandle(mutex_);
}

template <typename Change>
void FileLedger::Edit(Change change) {
    if (path_.empty() || !mutex_) return;
    const DWORD got = WaitForSingleObject(mutex_, 5000);
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) return;
    std::vector<Entry> entries;
    {
        std::ifstream in(path_);
        std::string line;
        // A line that does not read is dropped: the file is only a hint.
        while (entries.size() < 4096 && std::getline(in, line)) {
            std::istringstream s(line);
            Entry e{};
            if (s >> e.pid >> e.created >> e.subchannel && e.subchannel != 0) entries.push_back(e);
        }
    }
    change(entries);
    if (entries.empty()) {
        // Nothing held: no file is left behind in the user's temp folder.
        DeleteFileA(path_.c_str());
    } else {
        std::ofstream out(path_, std::ios::trunc);
        for (const Entry& e : entries) out << e.pid << ' ' << e.created << ' ' << e.subchannel << '\n';
    }
    ReleaseMutex(mutex_);
}

std::vector<std::uint32_t> FileLedger::TakeOrphans() {
    std::vector<std::uint32_t> orphans;
    Edit([&](std::vector<Entry>& entries) {
        std::vector<Entry> kept;
        for (const Entry& e : entries) {
            const bool mine = e.pid == pid_ && e.created == created_;
            if (mine || Alive(e.pid, e.created))
                kept.push_back(e);
            else
                orphans.push_back(e.subchannel);
        }
        entries.swap(kept);
    });
    return orphans;
}

void FileLedger::Hold(std::uint32_t subchannel) {
    Edit([&](std::vector<Entry>& entries) { entries.push_back(Entry{pid_, created_, subchannel}); });
}

void FileLedger::LetGo(std::uint32_t subchannel) {
    Edit([&](std::vector<Entry>& entries) {
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->pid == pid_ && it->created == created_ && it->subchannel == subchannel) {
                entries.erase(it);
                return;
            }
    });
}

}  // namespace orvan::ds
