// Fault injection shared by both backends.
#include "platform.h"

namespace orvan::platform {
namespace detail {
// Number of kinds whose countdown is not zero; at 0, FaultHit returns without calling
// FaultHitSlow.
std::atomic<std::uint32_t> g_faultsArmed{0};
}

namespace {
constexpr unsigned kKinds = static_cast<unsigned>(Fault::Count);
std::atomic<std::uint32_t> g_countdown[kKinds];
std::atomic<std::uint32_t> g_seen[kKinds];
}  // namespace

void FaultFailNth(Fault kind, std::uint32_t nth) {
    auto k = static_cast<unsigned>(kind);
    // The old value tells whether the kind was already armed: going from 3 to 5 leaves
    // g_faultsArmed alone.
    std::uint32_t old = g_countdown[k].exchange(nth);
    if (old == 0 && nth != 0) detail::g_faultsArmed.fetch_add(1);
    if (old != 0 && nth == 0) detail::g_faultsArmed.fetch_sub(1);
}

void FaultReset() {
    for (unsigned k = 0; k < kKinds; ++k) {
        g_countdown[k].store(0);
        g_seen[k].store(0);
    }
    detail::g_faultsArmed.store(0);
}

std::uint32_t FaultSeen(Fault kind) { return g_seen[static_cast<unsigned>(kind)].load(); }

bool detail::FaultHitSlow(Fault kind) {
    auto k = static_cast<unsigned>(kind);
    g_seen[k].fetch_add(1);
    std::uint32_t cur = g_countdown[k].load();
    while (cur != 0) {
        // A failed exchange reloads cur, so the loop retries with the newer countdown or ends at
        // 0.
        if (g_countdown[k].compare_exchange_weak(cur, cur - 1)) {
            // Armed with 3, calls step 3 to 2, 2 to 1, 1 to 0; the third fails and disarms the
            // kind.
            if (cur == 1) {
                detail::g_faultsArmed.fetch_sub(1);
                return true;
            }
            return false;
        }
    }
    return false;
}

}  // namespace orvan::platform
