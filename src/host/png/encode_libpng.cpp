// PNG through libpng, on the targets that have it.
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "host/png_file.h"

namespace orvan::host {

// True only when the file opened, libpng ran to the end and the close succeeded. Otherwise error,
// if given, gets a message with the path.
bool EncodePngWithLibpng(const PngImage& image, const std::string& path, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = "cannot create " + path;
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    // libpng reports an error by jumping back here, where setjmp then returns non-zero, so a
    // failed write lands in this branch and still reaches the cleanup below.
    if (ok && setjmp(png_jmpbuf(png))) {
        ok = false;
    } else if (ok) {
        png_init_io(png, f);
        // Pages are large and flat: the fastest level keeps the run's timing
        // about the transfer, at little cost in size.
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, image.width, image.height, image.bitDepth,
                     image.colorType == 3 ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (image.colorType == 3) {
            std::vector<png_color> palette;
            // Bytes are taken in threes and an incomplete last triple is dropped: 7 bytes give 2
            // entries.
            for (std::size_t i = 0; i + 2 < image.palette.size(); i += 3)
                palette.push_back({image.palette[i], image.palette[i + 1], image.palette[i + 2]});
            png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
        }
        png_write_info(png, info);
        for (const auto& row : image.rows) png_write_row(png, row.data());
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // fclose stands first so that the file is closed after a failure too; it also flushes, so a
    // late write error shows up here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok && error) *error = "cannot write " + path;
    return ok;
}

}  // namespace orvan::host
