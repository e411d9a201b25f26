#include "trace_routing.h"

#if defined(_WIN32)
#include <windows.h>

#include "simulator/library_loader.h"
#include "simulator/trace_controller.h"
#include "support/etw_capture.h"
#endif

namespace orvan::test {

bool RouteDriverTracing([[maybe_unused]] std::string* error) {
#if defined(_WIN32)
    // The handle adds no reference, so the driver must stay loaded while it is used.
    HMODULE driver = GetModuleHandleA(host::DriverFileName());
    if (!driver) {
        if (error) *error = "the driver is not loaded";
        return false;
    }
    return EtwCaptureInstall(driver, host::TraceServiceCalls(), error);
#else
    return true;
#endif
}

}  // namespace orvan::test
