// orvan-chain-scan-app: the whole chain's application for pages from the
// client's SANE scanner. Under wine it opens orvan.ds through wine's source
// manager (the tests' wtsapi32.dll carries the channel to the port
// ORVAN_DS_BRIDGE_PORT names), scans one page with the settings it is given
// and saves it as an application would: a native page as the .bmp of its
// DIB, a page in memory strips as a binary PNM of its rows. The page is
// checked on the Linux side, against what scanimage writes
// (tests/rdp/chain_app/saved_page_check.cpp).
//   orvan-chain-scan-app --out FILE [--transfer native|memory] [--dpi N] [--gray|--bw]
//   orvan-chain-scan-app --install-only: orvan.ds put where wine's manager
//     finds it, for another application to open
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ds_install.h"
#include "twain_app.h"

using namespace orvan;
using namespace orvan::dstest;

namespace {

// Returns the exit code, so that a failing step can report and leave in one statement.
int Fail(const std::string& why) {
    std::fprintf(stderr, "orvan-chain-scan-app: %s\n", why.c_str());
    return 1;
}

// Replaces an existing file. If it cannot be opened, the writes do nothing and the stream's state
// gives false.
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& head, const std::uint8_t* body,
               std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    out.write(reinterpret_cast<const char*>(body), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// The file header of a .bmp holding this DIB.
std::vector<std::uint8_t> BmpHead(const std::uint8_t* dib, std::size_t size) {
    std::uint32_t head = 0, colours = 0;
    std::uint16_t bits = 0;
    // These are fields of the BITMAPINFOHEADER: its own size at 0, bits per pixel at 14, colours
    // used at 32. The DIB must hold at least 36 bytes, which SaveNative makes sure of before
    // calling.
    std::memcpy(&head, dib, 4);
    std::memcpy(&bits, dib + 14, 2);
    std::memcpy(&colours, dib + 32, 4);
    // Zero colours used stands for a full palette at 8 bits or fewer: 256 entries at 8 bits, 2 at
    // 1 bit. A 24-bit page keeps 0.
    if (colours == 0 && bits <= 8) colours = 1u << bits;
    // The pixels start after the file header, the DIB header and a palette of 4 bytes an entry:
    // with a 40-byte header, 54 for 24 bits and 14 + 40 + 1024 = 1078 for a full 8-bit palette.
    const std::uint32_t offset = 14 + head + colours * 4;
    const std::uint32_t fileSize = static_cast<std::uint32_t>(14 + size);
    std::vector<std::uint8_t> file(14, 0);
    file[0] = 'B';
    file[1] = 'M';
    std::memcpy(&file[2], &fileSize, 4);
    std::memcpy(&file[10], &offset, 4);
    return file;
}

// The whole page comes in one call, so TWRC_XFERDONE is the one good answer. The DIB's memory then
// belongs to the application, which has to free it.
int SaveNative(TwainApp& app, const std::string& path) {
    TW_HANDLE dib = nullptr;
    const Result r = app.Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib);
    if (r.rc != TWRC_XFERDONE || !dib) return Fail("the native transfer failed, condition " + std::to_string(r.cc));
    const std::size_t size = GlobalSize(dib);
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(dib));
    // The size is tested first, so that BmpHead never reads a header that is not there. The result
    // is kept until the DIB is unlocked and freed, so a failed write releases it too.
    const bool written = size >= 40 && WriteFile(path, BmpHead(bytes, size), bytes, size);
    GlobalUnlock(dib);
    GlobalFree(dib);
    if (!written) return Fail("cannot write " + path);
    std::printf("saved    a native page, %zu bytes of DIB -> %s\n", size, path.c_str());
    return 0;
}

// The strips into the page's rows, top-down, as the source gave them: RGB,
// gray, or 1 bit with 0 black (the PNM's P4 has 1 black).
int SaveMemory(TwainApp& app, const TW_IMAGEINFO& info, const std::string& path) {
    TW_SETUPMEMXFER setup{};
    if (app.Source(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup).rc != TWRC_SUCCESS)
        return Fail("DAT_SETUPMEMXFER failed");
    const std::uint32_t width = static_cast<std::uint32_t>(info.ImageWidth);
    const std::uint32_t height = static_cast<std::uint32_t>(info.ImageLength);
    const std::uint32_t bits = static_cast<std::uint32_t>(info.BitsPerPixel);
    // Bytes of a row rounded up to whole bytes, as a binary PNM packs them: 827 pixels take 104
    // bytes at 1 bit and 2481 at 24.
    const std::size_t row = (std::size_t{width} * bits + 7) / 8;
    // The buffer is as large as the source's preferred strip, so that must hold at least one row;
    // a smaller one is refused here.
    if (width == 0 || height == 0 || (bits != 1 && bits != 8 && bits != 24) || setup.Preferred < row)
        return Fail("a page of " + std::to_string(width) + "x" + std::to_string(height) + ", " +
                    std::to_string(bits) + " bits, strips of " + std::to_string(setup.Preferred));
    std::vector<std::uint8_t> rows(row * height, 0), buffer(setup.Preferred);
    std::uint32_t strips = 0, rowsSeen = 0;
    for (;;) {
        TW_IMAGEMEMXFER x{};
        // The application owns the buffer and the source fills it. The structure is built anew for
        // each strip, because the source writes its answer into it.
        x.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        x.Memory.Length = static_cast<TW_UINT32>(buffer.size());
        x.Memory.TheMem = buffer.data();
        const Result r = app.Source(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
        if (r.rc != TWRC_SUCCESS && r.rc != TWRC_XFERDONE)
            return Fail("strip " + std::to_string(strips + 1) + " failed, condition " + std::to_string(r.cc));
        // Keeps the copy below inside both buffers. YOffset is compared with the height first, so
        // that the subtraction cannot wrap: with 1169 rows, a strip at 1100 may bring 69 rows but
        // not 70.
        if (x.BytesPerRow < row || std::size_t{x.BytesPerRow} * x.Rows > buffer.size() || x.YOffset > height ||
            x.Rows > height - x.YOffset)
            return Fail("strip " + std::to_string(strips + 1) + " does not fit the page");
        // The source may pad its rows, so they are read at its BytesPerRow and written at the
        // packed length; the padding is left behind.
        for (std::uint32_t y = 0; y < x.Rows; ++y)
            std::memcpy(&rows[(std::size_t{x.YOffset} + y) * row], &buffer[std::size_t{x.BytesPerRow} * y], row);
        ++strips;
        rowsSeen += x.Rows;
        // The strip that comes with TWRC_XFERDONE still carries rows, so the loop ends only after
        // they are copied.
        if (r.rc == TWRC_XFERDONE) break;
    }
    // Turns 0 black into 1 black. The unused bits at a row's end flip too, which does no harm, as
    // PNM readers ignore them.
    if (bits == 1)
        for (std::uint8_t& b : rows) b = static_cast<std::uint8_t>(~b);
    const std::string magic = bits == 1 ? "P4" : bits == 8 ? "P5" : "P6";
    // A P4 header has no line for the largest value; gray and RGB need the 255.
    const std::string text = magic + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                             (bits == 1 ? "" : "255\n");
    if (!WriteFile(path, std::vector<std::uint8_t>(text.begin(), text.end()), rows.data(), rows.size()))
        return Fail("cannot write " + path);
    std::printf("saved    %u rows in %u memory strips -> %s\n", rowsSeen, strips, path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, transfer = "native";
    std::uint32_t dpi = 100;
    TW_UINT16 pixelType = TWPT_RGB;
    bool installOnly = false;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but comes last matches no branch with "more", and is
        // reported as an unknown argument.
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--install-only"))
            installOnly = true;
        else if (!std::strcmp(argv[i], "--out") && more)
            out = argv[++i];
        else if (!std::strcmp(argv[i], "--transfer") && more)
            transfer = argv[++i];
        else if (!std::strcmp(argv[i], "--dpi") && more)
            dpi = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (!std::strcmp(argv[i], "--gray"))
            pixelType = TWPT_GRAY;
        else if (!std::strcmp(argv[i], "--bw"))
            pixelType = TWPT_BW;
        else
            return Fail(std::string("unknown argument ") + argv[i]);
    }
    std::string error;
    // Comes before the checks below, since installing needs neither an output file nor the relay's
    // port.
    if (installOnly) return InstallForWine(&error) ? 0 : Fail(error);
    // A --dpi that is not a number has become 0 by now and is refused here.
    if (out.empty() || (transfer != "native" && transfer != "memory") || dpi == 0 || dpi > 1200)
        return Fail("usage: orvan-chain-scan-app --out FILE [--transfer native|memory] [--dpi N] [--gray|--bw]");
    if (!std::getenv("ORVAN_DS_BRIDGE_PORT")) return Fail("ORVAN_DS_BRIDGE_PORT must name the relay's port");
    if (!InstallForWine(&error)) return Fail(error);
    TwainApp app(true);
    if (!app.Load("", &error)) return Fail(error);
    if (app.Open(kName) != TWRC_SUCCESS) return Fail("the source manager did not open orvan.ds");
    const TW_UINT16 mech = transfer == "memory" ? TWSX_MEMORY : TWSX_NATIVE;
    // Capabilities are negotiated while the source is open but not yet enabled, so the whole table
    // is set before Enable. Both resolutions take the same value, which keeps the pixels square.
    const struct {
        TW_UINT16 cap, type;
        TW_UINT32 value;
    } settings[] = {{ICAP_XFERMECH, TWTY_UINT16, mech},
                    {ICAP_PIXELTYPE, TWTY_UINT16, pixelType},
                    {ICAP_XRESOLUTION, TWTY_FIX32, dpi},
                    {ICAP_YRESOLUTION, TWTY_FIX32, dpi},
                    {ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWSS_A4}};
    for (const auto& s : settings) {
        const Result r = app.SetOne(s.cap, s.type, s.value);
        // A refused setting ends the run, because a page scanned with other settings could not
        // match the one it is compared with.
        if (r.rc != TWRC_SUCCESS)
            return Fail("the source refused capability " + std::to_string(s.cap) + ", condition " + std::to_string(r.cc));
    }
    if (app.Enable(false).rc != TWRC_SUCCESS) return Fail("MSG_ENABLEDS failed");
    if (app.WaitEvent(60000) != MSG_XFERREADY) return Fail("no page was ready within a minute");
    // The image's description is asked for after MSG_XFERREADY and before the transfer; SaveMemory
    // sizes its rows from it.
    TW_IMAGEINFO info{};
    if (app.Source(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info).rc != TWRC_SUCCESS) return Fail("DAT_IMAGEINFO failed");
    std::printf("page     %dx%d, %d bits, %s transfer\n", info.ImageWidth, info.ImageLength, info.BitsPerPixel,
                transfer.c_str());
    const int rc = mech == TWSX_MEMORY ? SaveMemory(app, info, out) : SaveNative(app, out);
    TW_PENDINGXFERS pending{};
    // Runs after a failed save as well, so that the source is told the transfer is over before it
    // is disabled and closed. The exit code remains that of the save.
    app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    app.Disable();
    app.Close();
    return rc;
}
