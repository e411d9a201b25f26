// Writes a Windows DIB (BITMAPINFOHEADER, palette, pixels) as a .bmp file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::host {

// False with a reason when the DIB is not one a viewer can open.
bool WriteBmpFile(const std::string& path, const std::vector<std::uint8_t>& dib, std::string* error);

}  // namespace orvan::host
