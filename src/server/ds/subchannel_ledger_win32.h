// The session's Subchannel ledger on Windows (subchannel_ledger.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/ds/subchannel_ledger.h"

namespace orvan::ds {

// Keeps no list in memory: each operation is one Edit of the shared file, so processes see each
// other's changes.
class FileLedger final : public SubchannelLedger {
public:
    FileLedger();
    ~FileLedger();
    FileLedger(const FileLedger&) = delete;
    FileLedger& operator=(const FileLedger&) = delete;

    std::vector<std::uint32_t> TakeOrphans() override;
    void Hold(std::uint32_t subchannel) override;
    void LetGo(std::uint32_t subchannel) override;

private:
    struct Entry;
    // Reads the entries under the mutex, lets change alter them and writes them back. Without a
    // path or the mutex, change is not run.
    template <typename Change>
    void Edit(Change change);

    std::uint32_t pid_;
    std::uint64_t created_;
    std::string path_;
    void* mutex_ = nullptr;  // a HANDLE
};

}  // namespace orvan::ds
