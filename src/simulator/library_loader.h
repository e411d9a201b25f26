// Where the host simulator finds the driver: beside itself. The driver is
// loaded as a host engine loads it (platform/library.h).
#pragma once

#include <string>

#include "platform/library.h"

namespace orvan::host {

using platform::DriverFileName;

// The folder of the running program, with its trailing separator.
std::string ProgramFolder();

}  // namespace orvan::host
