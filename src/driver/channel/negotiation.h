// Entry of every channel packet, and the bind exchange that settles the
// capability sets.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/bind_caps.h"

namespace orvan {

// Runs on the host engine's thread, one packet at a time; the packet stays
// the host's.
void ProcessIncomingVCPacket(const std::uint8_t* packet, std::uint16_t length);
void ProcessBindRequest(const std::uint8_t* packet, std::uint16_t length);
void ProcessBindCommit(const std::uint8_t* packet, std::uint16_t length);

// One driver-wide set: written only by the bind handlers, read without a lock
// on proxy reader threads. Each read sees one whole set.
class SharedBindCaps {
public:
    BindCaps Load() const { return UnpackBindCaps(bits_.load(std::memory_order_acquire)); }
    void Store(const BindCaps& caps) { bits_.store(PackBindCaps(caps), std::memory_order_release); }

private:
    std::atomic<std::uint64_t> bits_{0};
};

struct BindSets {
    SharedBindCaps RequestedCaps;
    SharedBindCaps OfferedCaps;
    SharedBindCaps CommittedCaps;
};

// The driver's three sets, part of the driver's one state record.
BindSets& DriverBindSets();

}  // namespace orvan
