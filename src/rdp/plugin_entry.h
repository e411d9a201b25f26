// The procedures the plug-in hands its client: the entries it exports and
// the event procedures it registers.
#pragma once

#include <cstdint>

#include "channel_api.h"

namespace orvan::rdp {

void ORVAN_VCAPI InitEvent(void* initHandle, std::uint32_t event, void* data, std::uint32_t length);
void ORVAN_VCAPI InitEventEx(void* userParam, void* initHandle, std::uint32_t event, void* data,
                             std::uint32_t length);
void ORVAN_VCAPI OpenEvent(std::uint32_t openHandle, std::uint32_t event, void* data, std::uint32_t length,
                           std::uint32_t total, std::uint32_t flags);
void ORVAN_VCAPI OpenEventEx(void* userParam, std::uint32_t openHandle, std::uint32_t event, void* data,
                             std::uint32_t length, std::uint32_t total, std::uint32_t flags);

}  // namespace orvan::rdp
