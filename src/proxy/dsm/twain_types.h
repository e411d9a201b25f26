// The source-manager back-end names TWAIN's records and values as its own.
#pragma once

#include "twain/twain_types.h"
#include "twain/twain_values.h"

namespace orvan::dsm {
using namespace orvan::twain;
}  // namespace orvan::dsm
