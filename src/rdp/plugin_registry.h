// The plug-in's live connections in this process. The classic interface's
// events and the driver's access-request callback carry no pointer to a
// connection: they are found here by init handle, open handle or id.
#pragma once

#include <cstdint>

#include "driver/core/host_interface.h"

namespace orvan::rdp {

class Connection;

// A new connection's id, for the driver's access-request context.
std::uint32_t NextConnectionId();
void RegisterConnection(Connection* connection);
void RegisterOpenHandle(Connection* connection);
void UnregisterConnection(Connection* connection);
Connection* ConnectionByInitHandle(void* initHandle);
Connection* ConnectionByOpenHandle(std::uint32_t openHandle);

// The driver's access-request callback: its context is a connection's id.
std::int32_t ORVAN_CDECL AccessRequestFromDriver(std::uint32_t context, std::uint32_t code);

}  // namespace orvan::rdp
