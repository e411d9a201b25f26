// A scan through an installed orvan.ds, as a TWAIN application makes it:
// through wine's source manager of this program's width, the channel
// carried by the data-source tests' wtsapi32.dll to an orvan-sim --bridge
// that ORVAN_DS_BRIDGE_PORT names (the real driver and a real proxy with the
// virtual scanner behind it). The page is checked byte for byte against the
// virtual scanner's page made again.
//   installed_source_scan
// Exit 0: the page arrived intact; 1: it did not, or the source failed.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pages/page_generator.h"
#include "twain_app.h"

using namespace orvan;
using namespace orvan::dstest;

namespace {

constexpr char kName[] = "Scanner on your computer (orvan)";
constexpr TW_UINT32 kSeed = 4242;
constexpr std::uint32_t kDpi = 75;

int Fail(const char* what, TW_UINT16 rc = 0) {
    std::printf("%s (rc %u)\n", what, rc);
    return 1;
}

}  // namespace

int main() {
    TwainApp app(true);
    std::string error;
    if (!app.Load("", &error)) {
        std::printf("no source manager: %s\n", error.c_str());
        return 1;
    }
    const auto names = app.SourceNames();
    if (std::find(names.begin(), names.end(), kName) == names.end()) {
        std::string listed;
        for (const auto& n : names) listed += " \"" + n + "\"";
        std::printf("the source manager does not list orvan.ds; it lists:%s\n", listed.empty() ? " nothing" : listed.c_str());
        return 1;
    }
    TW_UINT16 rc = app.Open(kName);
    if (rc != TWRC_SUCCESS) return Fail("orvan.ds did not open", rc);
    if ((rc = app.SetOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE).rc) != TWRC_SUCCESS) return Fail("ICAP_XFERMECH", rc);
    if ((rc = app.SetOne(ICAP_XRESOLUTION, TWTY_FIX32, kDpi).rc) != TWRC_SUCCESS) return Fail("ICAP_XRESOLUTION", rc);
    if ((rc = app.SetOne(ICAP_YRESOLUTION, TWTY_FIX32, kDpi).rc) != TWRC_SUCCESS) return Fail("ICAP_YRESOLUTION", rc);
    if ((rc = app.SetOne(CAP_PAGESEED, TWTY_UINT32, kSeed).rc) != TWRC_SUCCESS) return Fail("CAP_PAGESEED", rc);
    if ((rc = app.SetOne(CAP_XFERCOUNT, TWTY_INT16, 1).rc) != TWRC_SUCCESS) return Fail("CAP_XFERCOUNT", rc);
    if ((rc = app.Enable(false).rc) != TWRC_SUCCESS) return Fail("MSG_ENABLEDS", rc);
    if (app.WaitEvent(60000) != MSG_XFERREADY) return Fail("no MSG_XFERREADY");

    TW_IMAGEINFO info{};
    if ((rc = app.Source(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info).rc) != TWRC_SUCCESS) return Fail("DAT_IMAGEINFO", rc);
    TW_HANDLE dib = nullptr;
    if ((rc = app.Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib).rc) != TWRC_XFERDONE || !dib)
        return Fail("DAT_IMAGENATIVEXFER", rc);
    const std::vector<std::uint8_t> expected = RegeneratedDib(info, kSeed, 1);
    const bool made = !expected.empty();
    const void* got = GlobalLock(dib);
    const bool same = made && got && GlobalSize(dib) == expected.size() &&
                      std::memcmp(got, expected.data(), expected.size()) == 0;
    GlobalUnlock(dib);
    GlobalFree(dib);
    TW_PENDINGXFERS pending{};
    app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    app.Disable();
    app.Close();
    if (!same) return Fail("the page is not the one the scanner made");
    std::printf("a %dx%d page through %s, the one the scanner made\n", static_cast<int>(info.ImageWidth),
                static_cast<int>(info.ImageLength), kName);
    return 0;
}
