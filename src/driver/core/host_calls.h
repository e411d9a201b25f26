// The driver's calls into the host engine, on behalf of every module.
#pragma once

#include <cstdint>

#include "driver/channel/outgoing_queue.h"
#include "host_interface.h"

namespace orvan {

// Asks the host for information through its procedure 6 (query) or 7 (set).
std::int32_t HostInformation(HostObject* host, unsigned procedure, std::uint32_t cls, void* buffer,
                             std::uint16_t length);

// The write step: one packet to the host's VirtualWrite; its result unchanged.
std::int32_t WritePacket(const std::uint8_t* packet, std::uint16_t length, std::uint32_t more);

// A poll's send as a host status: 0, 21 when nothing was queued, or the
// host write's non-zero result.
std::int32_t SendStatus(const SendOutcome& outcome);

// The local window for a server's window, or 0.
std::uint32_t TranslateWindowHandle(std::uint32_t window);

// The host's access-request callback with the code 67, when it gave one.
void AskHostForAccess();

}  // namespace orvan
