// The process's Remote Desktop Services channel transport.
#pragma once

#include "server/ds/shared_channel.h"

namespace orvan::ds {

ChannelTransport& WtsTransport();

}  // namespace orvan::ds
