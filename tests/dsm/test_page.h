// The pages the test data source scans, and the custom capabilities that
// script it: the source and the tests that check what arrived share them.
#pragma once

#include <cstdint>

namespace orvan::testsource {

inline constexpr char kProductName[] = "orvan Test Scanner";
// The same source built as a TWAIN 2 one (DF_DS2): its messages reach a
// TWAIN 2 manager's callback. Installed only where such a manager looks
// for every .ds file (TWAINDSM), as kDs2File.
inline constexpr char kProductName2[] = "orvan Test Scanner 2";
inline constexpr char kDs2File[] = "orvan_test2.ds";
// Sheets in the feeder when it is on; one page otherwise.
inline constexpr std::uint32_t kFeederSheets = 3;
// Page size in inches; pixels follow the resolution.
inline constexpr std::uint32_t kWidthInches = 4, kHeightInches = 3;
inline constexpr std::uint16_t kResolutions[] = {50, 75, 100};

// Custom capabilities (TWAIN's custom range).
enum : std::uint16_t {
    CAP_FAILPAGE = 0x8001,      // TW_INT32: the transfer of this page (1-based) fails with TWCC_PAPERJAM
    CAP_CLOSEREQUEST = 0x8002,  // TW_BOOL: once enabled, ask to be closed instead of scanning
    CAP_LASTPARENT = 0x8003,    // TW_UINT32, get only: hParent of the last MSG_ENABLEDS
    CAP_READYLATER = 0x8004,    // TW_BOOL: say "ready" from a thread of its own, a little after enable
    CAP_CALLTHREADS = 0x8005,  // TW_UINT32, get only: threads that have called DS_Entry since MSG_OPENDS (1 or 2: more)
    CAP_NOQUERYSUPPORT = 0x8006,  // TW_BOOL: MSG_QUERYSUPPORT fails, as in many TWAIN 1.x sources
    CAP_OWNXFERCOUNT = 0x8007,    // TW_INT16, get only: the source's own CAP_XFERCOUNT
    CAP_SLOWSCAN = 0x8008,        // TW_UINT32: milliseconds a native transfer scans before it answers
    CAP_NEVERREADY = 0x8009,      // TW_BOOL: once enabled, never say "ready"
    CAP_LASTMECH = 0x800A,        // TW_UINT16, get only: TWSX_ of the last transfer made (0xffff: none)
    // TW_UINT16: ask to be closed while a page is ready, as a user's Close
    // in the dialog would: 6, when the first page's DAT_IMAGEINFO is asked
    // (before any transfer); 7, after the first transfer call (a native
    // transfer, or the first strip). 0: never.
    CAP_CLOSEINXFER = 0x800B,
};

// Sample c (0 gray; 0..2 red, green, blue) of pixel (x, y) of page n.
inline std::uint8_t PageSample(std::uint32_t page, std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    return static_cast<std::uint8_t>(x * 7 + y * 3 + c * 85 + page * 40 + ((x / 16 + y / 16) % 2) * 64);
}

}  // namespace orvan::testsource
