// Readable names of TWAIN data groups, data argument types, messages and
// return codes, for the transcript.
#pragma once

#include <cstdint>
#include <string>

namespace orvan::host {

std::string DgName(std::uint32_t dg);
std::string DatName(std::uint32_t dat);
std::string MsgName(std::uint32_t msg);
std::string TripletName(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg);
std::string ReturnCodeName(std::uint16_t rc);
std::string CapName(std::uint16_t cap);

}  // namespace orvan::host
