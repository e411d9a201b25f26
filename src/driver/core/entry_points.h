// The procedures that the host engine calls.
#pragma once

#include "host_interface.h"

#if defined(_WIN32)
#define ORVAN_EXPORT
#else
// Default visibility keeps the symbol exported even when the rest of the library is built with
// hidden visibility.
#define ORVAN_EXPORT __attribute__((visibility("default")))
#endif

// C linkage gives the host an unmangled name to look up. The namespaced procedures below carry no
// export mark; their signatures fit the slots of ProcedureTable.
extern "C" ORVAN_EXPORT std::int32_t ORVAN_CDECL Load(orvan::LinkRecord* link);

namespace orvan {

std::int32_t ORVAN_CDECL Unload(std::uint32_t ignored, LinkRecord* link);
std::int32_t ORVAN_CDECL DriverOpen(DriverContext* ctx, void* request, std::uint16_t* size);
std::int32_t ORVAN_CDECL DriverClose(DriverContext* ctx, void* request, std::uint16_t* size);
std::int32_t ORVAN_CDECL DriverInfo(DriverContext* ctx, void* request, std::uint16_t* size);
std::int32_t ORVAN_CDECL DriverPoll(DriverContext* ctx, void* request, std::uint16_t* size);
std::int32_t ORVAN_CDECL DriverQueryInformation(DriverContext* ctx, void* request, std::uint16_t* size);
std::int32_t ORVAN_CDECL DriverSetInformation(DriverContext* ctx, void* request, std::uint16_t* size);
// Has no slot in ProcedureTable: its signature is ArrivalHookProc, the pointer registered through
// ChannelHookSet.
void ORVAN_CDECL ArrivalHook(void* context, std::uint32_t ignored, const std::uint8_t* packet, std::uint16_t length);

}  // namespace orvan
