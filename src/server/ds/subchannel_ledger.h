// The Subchannels that this session's applications hold on the one channel
// to the client, each with the process that holds it. The client's driver
// keeps a proxy, and the scanner open, for every Subchannel until it is
// closed; an application that is killed closes nothing, so the next one
// clears what a process that has ended left behind.
#pragma once

#include <cstdint>
#include <vector>

namespace orvan::ds {

class SubchannelLedger {
public:
    // The Subchannels of processes that have ended, taken off the ledger.
    virtual std::vector<std::uint32_t> TakeOrphans() = 0;
    virtual void Hold(std::uint32_t subchannel) = 0;
    virtual void LetGo(std::uint32_t subchannel) = 0;

protected:
    ~SubchannelLedger() = default;
};

// The range of Subchannels a process numbers its sources in: its own among
// the processes alive in the session (process ids below 2^24), 128 long.
inline void SubchannelRangeOf(std::uint32_t processId, std::uint32_t* first, std::uint32_t* count) {
    *count = 128;
    *first = (processId & 0xFFFFFFu) * 128u + 1u;
}

}  // namespace orvan::ds
