// The memory figures the bound tests compare: this process's resident
// memory now, and the peak of the proxies it started. Linux reads them from
// /proc; Windows (and wine, which keeps them for its processes) from the
// process's memory counters.
#pragma once

namespace orvan::test {

// Resident memory of this process now, in KiB (VmRSS; the working set on
// Windows); -1 where it cannot be told.
long ResidentKiB();

// The highest peak resident memory (VmHWM; the peak working set on
// Windows), in KiB, of the live processes that this process started from
// the QelTwnPa.exe beside its own program; -1 when there is none or it
// cannot be told.
long ChildProxyPeakKiB();

}  // namespace orvan::test
