// PNG written here over zlib, for the targets without libpng: the chunks a
// viewer needs (IHDR, PLTE, IDAT, IEND), every row with filter 0.
#include <zlib.h>

#include <cstdio>

#include "simulator/png_file.h"

namespace orvan::host {

namespace {
// Shifts give the same byte order on every host: 0x00000120 is appended as 00 00 01 20.
void PutU32BigEndian(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

void PutChunk(std::vector<std::uint8_t>& out, const char type[5], const std::vector<std::uint8_t>& data) {
    PutU32BigEndian(out, static_cast<std::uint32_t>(data.size()));
    // An index, not a pointer, because the inserts below may move the vector's storage.
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and the data but not the length; for IEND, which has no data, that
    // is the four type bytes.
    const uLong crc = crc32(0L, out.data() + typeAt, static_cast<uInt>(4 + data.size()));
    PutU32BigEndian(out, static_cast<std::uint32_t>(crc));
}
}  // namespace

// Builds the whole file in memory before opening the path, so a page that cannot be compressed
// leaves an existing file alone.
bool EncodePngWithZlib(const PngImage& image, const std::string& path, std::string* error) {
    std::vector<std::uint8_t> raw;
    for (const auto& row : image.rows) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), row.begin(), row.end());
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packedSize);
    // uLong has 32 bits on some platforms, Windows among them; the size test stops compress2 from
    // getting a length cut short.
    if (raw.size() > 0xFFFFFFFFu ||
        compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK) {
        if (error) *error = "cannot compress the page";
        return false;
    }
    // compressBound gave only an upper limit; compress2 has put the true length in packedSize.
    packed.resize(packedSize);

    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    PutU32BigEndian(header, image.width);
    PutU32BigEndian(header, image.height);
    // The three zeros are the compression method, the filter method and no interlacing.
    header.insert(header.end(), {image.bitDepth, image.colorType, 0, 0, 0});
    PutChunk(file, "IHDR", header);
    if (image.colorType == 3) PutChunk(file, "PLTE", image.palette);
    PutChunk(file, "IDAT", packed);
    PutChunk(file, "IEND", {});

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = "cannot create " + path;
        return false;
    }
    bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose stands first so that it runs even after a short write; it can also fail itself, when
    // the last buffered bytes do not reach the disk.
    ok = std::fclose(f) == 0 && ok;
    if (!ok && error) *error = "cannot write " + path;
    return ok;
}

}  // namespace orvan::host
