// Writes a received page (a Windows DIB) as a PNG file: what people open.
// The bytes of the DIB itself go to .bmp files (bmp_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::host {

// A picture as PNG holds it: rows top-down, without padding.
struct PngImage {
    std::uint32_t width = 0, height = 0;
    std::uint8_t bitDepth = 8;
    std::uint8_t colorType = 2;                   // 2 RGB, 3 palette
    std::vector<std::uint8_t> palette;            // RGB triples, for palette images
    std::vector<std::vector<std::uint8_t>> rows;  // height rows
};

// The DIB's picture: 24-bit DIBs become RGB, 1- to 8-bit ones keep their
// palette. False with a reason for a DIB that is not one of those.
bool PngImageFromDib(const std::vector<std::uint8_t>& dib, PngImage* image, std::string* error);

bool WritePngFile(const std::string& path, const std::vector<std::uint8_t>& dib, std::string* error);

// The two encoders: libpng where the platform has it, and a small one of our
// own over zlib (stored rows, no filters) where it does not.
#if defined(ORVAN_HAVE_LIBPNG)
bool EncodePngWithLibpng(const PngImage& image, const std::string& path, std::string* error);
#endif
bool EncodePngWithZlib(const PngImage& image, const std::string& path, std::string* error);

}  // namespace orvan::host
