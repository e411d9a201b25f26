// Numbers as the proxy reads them from its command line and environment.
#pragma once

#include <cstdint>

namespace orvan::refproxy {

// The Subchannel as the driver writes it: a signed 32-bit decimal ("-1" is
// 0xFFFFFFFF). The whole text must be the number.
bool ParseSubchannel(const char* text, std::uint32_t* value);
// An unsigned 32-bit number, decimal or 0x-prefixed hexadecimal.
bool ParseU32(const char* text, std::uint32_t* value);
// Either of the two forms above.
bool ParseU32OrSigned(const char* text, std::uint32_t* value);

}  // namespace orvan::refproxy
