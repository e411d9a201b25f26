// PNG through libpng, on the targets that have it.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

#include "simulator/png_file.h"

namespace orvan::host {

namespace {
// libpng reports a failure by longjmp to here; the frame holds no object
// with a destructor, so nothing is skipped when it does.
bool WriteImage(png_structp png, png_infop info, std::FILE* f, const PngImage& image, const png_color* palette,
                int paletteCount) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    // Pages are large and flat: the fastest level keeps the run's timing
    // about the transfer, at little cost in size.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, image.width, image.height, image.bitDepth,
                 image.colorType == 3 ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.colorType == 3) png_set_PLTE(png, info, palette, paletteCount);
    png_write_info(png, info);
    for (std::size_t y = 0; y < image.rows.size(); ++y) png_write_row(png, image.rows[y].data());
    png_write_end(png, nullptr);
    return true;
}
}  // namespace

bool EncodePngWithLibpng(const PngImage& image, const std::string& path, std::string* error) {
    std::vector<png_color> palette;
    for (std::size_t i = 0; i + 2 < image.palette.size(); i += 3)
        palette.push_back({image.palette[i], image.palette[i + 1], image.palette[i + 2]});
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = "cannot create " + path;
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info && WriteImage(png, info, f, image, palette.data(), static_cast<int>(palette.size()));
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    ok = std::fclose(f) == 0 && ok;
    if (!ok && error) *error = "cannot write " + path;
    return ok;
}

}  // namespace orvan::host
