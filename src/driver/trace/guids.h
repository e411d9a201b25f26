// The provider's fixed GUIDs. They name the events to every decoder, so they
// never change from build to build.
#pragma once

#include "trace_types.h"

namespace orvan::trace {

// {ddd381ab-0c77-4589-8eb9-66a05adfe57f}: what a controller enables.
inline constexpr Guid kControlGuid{0xddd381ab, 0x0c77, 0x4589, {0x8e, 0xb9, 0x66, 0xa0, 0x5a, 0xdf, 0xe5, 0x7f}};
// {a2a882dd-3b68-442d-9e46-fc3c3d48dd0c}: the one trace GUID registered with it.
inline constexpr Guid kTraceGuid{0xa2a882dd, 0x3b68, 0x442d, {0x9e, 0x46, 0xfc, 0x3c, 0x3d, 0x48, 0xdd, 0x0c}};
// {3a25a178-3bda-440a-b67f-53c208f77113}: messages of the driver core.
inline constexpr Guid kCoreMessageGuid{0x3a25a178, 0x3bda, 0x440a, {0xb6, 0x7f, 0x53, 0xc2, 0x08, 0xf7, 0x71, 0x13}};
// {be011e65-70c2-4722-9378-da134775fb1d}: messages of proxy management.
inline constexpr Guid kProxyMessageGuid{0xbe011e65, 0x70c2, 0x4722, {0x93, 0x78, 0xda, 0x13, 0x47, 0x75, 0xfb, 0x1d}};

}  // namespace orvan::trace
