// The host program's tracing service for a driver loaded through Load, on
// every platform: call after loading the driver and before DriverOpen.
#pragma once

#include <string>

namespace orvan::test {

// POSIX: nothing to do, the driver finds the service itself. win32: the
// loaded orvan.dll's ETW imports lead to the service through the ETW capture
// (support/etw_capture.h), whose records the test may take as well.
bool RouteDriverTracing(std::string* error);

}  // namespace orvan::test
