// The back-ends the settings turn on, in their order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "proxy/settings.h"
#include "source.h"

namespace orvan::refproxy {

// Each back-end that cannot be had here is named in the log and left out.
std::vector<std::unique_ptr<Backend>> MakeBackends(const Settings& settings, std::uint32_t pageSeed);

}  // namespace orvan::refproxy
