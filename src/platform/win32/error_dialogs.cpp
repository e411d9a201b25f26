// The process's error mode, in a file of its own so that only the program
// that asks for it links it.
#include <stdlib.h>
#include <windows.h>

#include "platform/platform.h"

// From werapi.h, which mingw's headers cannot compile on its own.
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);

namespace orvan::platform {

namespace {
constexpr DWORD kWerFaultReportingNoUi = 0x20;  // WER_FAULT_REPORTING_NO_UI
}  // namespace

void SuppressErrorDialogs() {
    // Added to the mode the process was started with (SetErrorMode answers
    // the old one).
    const UINT old = SetErrorMode(0);
    SetErrorMode(old | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Error reporting would still ask the user before it ends a faulting
    // process.
    WerSetFlags(kWerFaultReportingNoUi);
    // The runtime's abort and assertion messages would be message boxes in
    // a GUI program; they go to standard error instead.
    _set_error_mode(_OUT_TO_STDERR);
}

}  // namespace orvan::platform
