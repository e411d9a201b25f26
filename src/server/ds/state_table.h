// The data source's states (TWAIN's 3 to 7) and, for every triplet it
// answers, the states it is allowed in. A call outside them gets
// TWRC_FAILURE / TWCC_SEQERROR before any handler runs.
#pragma once

#include <cstdint>

namespace orvan::ds {

enum DsState : std::uint16_t {
    DS_CLOSED = 3,        // loaded, not open
    DS_OPEN = 4,          // open, negotiating
    DS_ENABLED = 5,       // enabled, waiting for pages
    DS_XFER_READY = 6,    // a page is ready
    DS_TRANSFERRING = 7,  // a transfer is under way
};

struct Triplet {
    std::uint32_t dg;
    std::uint16_t dat, msg;
};

// Bit n set: allowed in state n.
using StateMask = std::uint8_t;

// The states a triplet is allowed in; 0 for a triplet the source does not
// answer (TWCC_BADPROTOCOL).
StateMask AllowedStates(const Triplet& t);
inline bool AllowedIn(StateMask m, DsState s) { return (m >> s) & 1u; }

}  // namespace orvan::ds
