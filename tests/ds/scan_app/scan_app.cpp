// orvan-scan-app: the server-app demo's TWAIN application. Under wine it
// scans one page through orvan.ds (wine's source manager, the tests'
// wtsapi32.dll, orvan-sim --bridge or the port ORVAN_DS_BRIDGE_PORT names,
// the driver and a proxy with the virtual scanner), writes the page it saved as a .bmp under --out, and checks it
// pixel for pixel against the virtual scanner's page made again.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "ds_install.h"
#include "twain_app.h"

using namespace orvan;
using namespace orvan::dstest;

namespace {

constexpr TW_UINT32 kSeed = 777;

int Fail(const std::string& why) {
    std::fprintf(stderr, "orvan-scan-app: %s\n", why.c_str());
    return 1;
}

bool WriteBmp(const std::string& path, const std::uint8_t* dib, std::size_t size) {
    std::uint32_t head = 0, colours = 0;
    std::memcpy(&head, dib, 4);
    std::memcpy(&colours, dib + 32, 4);
    const std::uint32_t offset = 14 + head + colours * 4;
    const std::uint32_t fileSize = static_cast<std::uint32_t>(14 + size);
    std::uint8_t file[14] = {'B', 'M'};
    std::memcpy(file + 2, &fileSize, 4);
    std::memcpy(file + 10, &offset, 4);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file), sizeof file);
    out.write(reinterpret_cast<const char*>(dib), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    std::string outDir = "out";
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--out")) outDir = argv[++i];
    std::filesystem::create_directories(outDir);
    std::string error;
    if (!InstallForWine(&error)) return Fail(error);
    // ORVAN_DS_BRIDGE_PORT given: the far end is already there (the tests'
    // RDP server, relaying to a real client); else orvan-sim --bridge.
    Bridge bridge;
    char given[16] = {};
    if (GetEnvironmentVariableA("ORVAN_DS_BRIDGE_PORT", given, sizeof given) == 0 &&
        !bridge.Start("demo", "", &error))
        return Fail(error);
    TwainApp app(true);
    if (!app.Load("", &error)) return Fail(error);
    if (app.Open(kName) != TWRC_SUCCESS) return Fail("the source manager did not open orvan.ds");
    std::printf("opened   %s through wine's source manager\n", app.source().ProductName);
    if (app.SetOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE).rc != TWRC_SUCCESS ||
        app.SetOne(ICAP_XRESOLUTION, TWTY_FIX32, 150).rc != TWRC_SUCCESS ||
        app.SetOne(ICAP_YRESOLUTION, TWTY_FIX32, 150).rc != TWRC_SUCCESS ||
        app.SetOne(CAP_PAGESEED, TWTY_UINT32, kSeed).rc != TWRC_SUCCESS)
        return Fail("the source refused a capability");
    if (app.Enable(false).rc != TWRC_SUCCESS) return Fail("MSG_ENABLEDS failed");
    if (app.WaitEvent(60000) != MSG_XFERREADY) return Fail("no page was ready within a minute");
    TW_IMAGEINFO info{};
    if (app.Source(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info).rc != TWRC_SUCCESS) return Fail("DAT_IMAGEINFO failed");
    TW_HANDLE dib = nullptr;
    const Result r = app.Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib);
    if (r.rc != TWRC_XFERDONE || !dib) return Fail("the native transfer failed, condition " + std::to_string(r.cc));
    const std::size_t size = GlobalSize(dib);
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(dib));
    const std::string path = outDir + "/server-app-page1.bmp";
    const bool written = WriteBmp(path, bytes, size);
    const std::vector<std::uint8_t> expected = RegeneratedDib(info, kSeed, 1);
    const bool same = !expected.empty() && expected.size() == size && std::memcmp(expected.data(), bytes, size) == 0;
    GlobalUnlock(dib);
    GlobalFree(dib);
    TW_PENDINGXFERS pending{};
    app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    app.Disable();
    app.Close();
    std::printf("page     %dx%d, %d bits, %zu bytes -> %s\n", info.ImageWidth, info.ImageLength, info.BitsPerPixel,
                size, written ? path.c_str() : "(not written)");
    if (!written) return Fail("cannot write " + path);
    if (!same) return Fail("the page is not the one the virtual scanner made");
    std::printf("result   the saved page is the virtual scanner's page, pixel for pixel\n");
    return 0;
}
