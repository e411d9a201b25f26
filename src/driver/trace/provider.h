// The provider's descriptor: what registration reads, and what describes the
// provider to whoever reads the module.
#pragma once

#include "trace_types.h"

namespace orvan::trace {

struct TraceProviderDescriptor {
    const Guid* ControlGuid;
    const char16_t* ProviderName;
    const char16_t* FlagNames;  // the n-th name is the flag 1 << n
};

extern const TraceProviderDescriptor TraceProviderInfo;

}  // namespace orvan::trace
