// The process's error mode. A faulting POSIX process ends with its signal;
// there is no dialog to turn off, and core dumps are the system's setting.
#include "platform/platform.h"

namespace orvan::platform {

void SuppressErrorDialogs() {}

}  // namespace orvan::platform
