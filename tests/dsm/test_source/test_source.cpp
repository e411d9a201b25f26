// A TWAIN data source of our own for the source-manager tests: a DLL that
// exports DS_Entry and scans the pages of test_page.h, by native or memory
// transfer, one page or a feeder of several, with the scripted failures of
// its custom capabilities. Installed into the test prefix as sane.ds, a name
// wine's source manager looks for.
#include <windows.h>

#include <cstring>

#include "dsm/test_page.h"
#include "proxy/dsm/twain_types.h"

using namespace orvan::dsm;
namespace page = orvan::testsource;

namespace {

// Answers as a small TWAIN scanner whose whole behaviour hangs on this one record. DS_Entry hands
// each triplet to a handler, the handler checks state before it acts, and Fail leaves the reason
// in cc for a later DAT_STATUS. The state runs 3 closed, 4 open, 5 enabled, 6 page ready, 7
// transferring. Settings change only in state 4, enabling starts a batch at once or by way of the
// dialog, and MSG_ENDXFER steps through its pages back to 5. What the application has to hear
// meanwhile goes out through Notify.
struct Source {
    int state = 3;
    TW_IDENTITY self{};
    TW_IDENTITY app{};
    // Condition code of the last failed operation. It lasts until DAT_STATUS reads it or the next
    // operation begins.
    TW_UINT16 cc = TWCC_SUCCESS;
    TW_UINT16 xferMech = TWSX_NATIVE;
    TW_UINT16 pixelType = TWPT_RGB;
    TW_UINT16 resolution = 75;
    // -1 sets no limit: StartBatch cuts the batch short only for a count above 0.
    TW_INT16 xferCount = -1;
    bool feeder = false;
    // Compared with the 1-based page number, so the default 0 matches no page.
    TW_INT32 failPage = 0;
    bool closeRequest = false;
    TW_UINT16 closeInXfer = 0;  // 6 or 7: CAP_CLOSEINXFER
    bool closeAsked = false;    // in this batch
    bool readyLater = false;
    bool noQuerySupport = false;
    TW_UINT32 slowScanMs = 0;
    bool neverReady = false;
    TW_UINT16 lastMech = 0xffff;
    TW_UINT32 lastParent = 0;
    DWORD caller = 0;             // the first thread that called since MSG_OPENDS
    bool otherCallers = false;    // and whether any other did
    // StartBatch sets this to 1 and MSG_ENDXFER adds one, so during a batch it is the 1-based
    // number of the current page. It seeds PageSample and is compared with failPage.
    std::uint32_t page = 0;       // pages scanned so far in this batch
    std::uint32_t pagesLeft = 0;  // including the one ready
    std::uint32_t rowsSent = 0;   // memory transfer of the current page
};

// Replaced as a whole by MSG_OPENDS, so a setting or counter added to Source starts from its
// initializer in every session.
Source g;

// The caller sees only TWRC_FAILURE; the code kept here is what it gets when it asks for
// DAT_STATUS next.
TW_UINT16 Fail(TW_UINT16 cc) {
    g.cc = cc;
    return TWRC_FAILURE;
}

// Pixels follow from the page size in inches: at the default 75 dpi a page is 4 * 75 = 300 wide
// and 3 * 75 = 225 high.
std::uint32_t Width() { return page::kWidthInches * g.resolution; }
std::uint32_t Height() { return page::kHeightInches * g.resolution; }
std::uint32_t Channels() { return g.pixelType == TWPT_RGB ? 3 : 1; }
// Memory rows carry no padding, unlike the rows of the native DIB: 300 RGB pixels take 900 bytes,
// 300 gray ones 300.
std::uint32_t MemoryRowBytes() { return Width() * Channels(); }

// Sends a message to the application through the source manager already loaded in this process,
// trying TWAINDSM.dll before twain_32.dll. GetModuleHandleA loads nothing, so with neither module
// present the result is TWRC_FAILURE. The identities are those saved by MSG_OPENDS. The call runs
// on the calling thread, so callers bring g up to date first, in case the answer is a new call
// into DS_Entry.
TW_UINT16 Notify(TW_UINT16 msg) {
    HMODULE dsm = GetModuleHandleA("TWAINDSM.dll");
    if (!dsm) dsm = GetModuleHandleA("twain_32.dll");
    auto entry =
        dsm ? reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(dsm, "DSM_Entry"))) : nullptr;
    if (!entry) return TWRC_FAILURE;
    return entry(&g.self, &g.app, DG_CONTROL, DAT_NULL, msg, nullptr);
}

// UserInterface has already started the batch and set state 6 when this thread begins, so it only
// waits and notifies and writes nothing in g.
DWORD WINAPI ReadyLater(LPVOID) {
    Sleep(20);
    Notify(MSG_XFERREADY);
    return 0;
}

// A timer set by SetTimer repeats until killed, so it is killed before the message goes out;
// otherwise the request would come again every 20 ms. With no window given, id is the one the
// system chose.
void CALLBACK CloseRequestTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    Notify(MSG_CLOSEDSREQ);
}

// CAP_CLOSEINXFER: once a batch, in the state it names.
void CloseInState(int state) {
    // Callers pass 6 or 7, so the default 0 never matches. The flag is set before Notify, so a
    // call that came back in during the notification could not ask a second time.
    if (g.closeInXfer != state || g.closeAsked) return;
    g.closeAsked = true;
    Notify(MSG_CLOSEDSREQ);
}

// ---------------------------------------------------------------- capabilities
HGLOBAL OneValue(TW_UINT16 type, TW_UINT32 value) {
    // The handle is returned unlocked and is not kept here: whoever receives the container has to
    // free it. GHND makes the block movable, which is why it must be locked to be filled, and
    // zeroed.
    HGLOBAL h = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
    auto* p = static_cast<TW_ONEVALUE*>(GlobalLock(h));
    p->ItemType = type;
    p->Item = value;
    GlobalUnlock(h);
    return h;
}

// Builds a container with its n items packed behind the header, so T must have the size that type
// calls for: 2 bytes for TWTY_UINT16, 4 for TWTY_FIX32. current and def are indexes into items,
// not values.
template <typename T>
HGLOBAL Enumeration(TW_UINT16 type, const T* items, TW_UINT32 n, TW_UINT32 current, TW_UINT32 def) {
    HGLOBAL h = GlobalAlloc(GHND, offsetof(TW_ENUMERATION, ItemList) + n * sizeof(T));
    auto* p = static_cast<TW_ENUMERATION*>(GlobalLock(h));
    p->ItemType = type;
    p->NumItems = n;
    p->CurrentIndex = current;
    p->DefaultIndex = def;
    std::memcpy(p->ItemList, items, n * sizeof(T));
    GlobalUnlock(h);
    return h;
}

TW_UINT32 Fix32(TW_UINT16 whole) { return whole; }  // Whole in the low half, Frac 0

// g.resolution is only ever set from kResolutions or to 75, so the 0 at the end is a mere
// fallback. 75 gives index 1.
std::uint32_t ResolutionIndex(TW_UINT16 r) {
    for (std::uint32_t i = 0; i < 3; ++i)
        if (page::kResolutions[i] == r) return i;
    return 0;
}

// Capability refuses whatever is not listed here before it looks at the message. A new entry also
// needs a case in CurrentValue, or reading it fails with TWCC_LOWMEMORY, and cases in SetValue and
// ResetValue if it can be changed.
const TW_UINT16 kSupported[] = {CAP_XFERCOUNT,        ICAP_XFERMECH,        ICAP_PIXELTYPE,
                                ICAP_XRESOLUTION,     ICAP_YRESOLUTION,     CAP_FEEDERENABLED,
                                CAP_SUPPORTEDCAPS,    page::CAP_FAILPAGE,   page::CAP_CLOSEREQUEST,
                                page::CAP_LASTPARENT, page::CAP_READYLATER, page::CAP_CALLTHREADS,
                                page::CAP_NOQUERYSUPPORT, page::CAP_OWNXFERCOUNT, page::CAP_SLOWSCAN,
                                page::CAP_NEVERREADY, page::CAP_LASTMECH, page::CAP_CLOSEINXFER};

// Builds the container for one capability, null for an unknown one. all asks for the list of
// choices and matters only to the transfer mechanism, the pixel type and the resolutions; defaults
// picks the initial value over the one in g. Capability works out ConType separately, so a change
// in the kind of container here has to be matched there.
HGLOBAL CurrentValue(TW_UINT16 cap, bool all, bool defaults) {
    switch (cap) {
    // The cast to 16 bits keeps the sign from spreading through the 32-bit Item: -1 is stored as
    // 0x0000ffff.
    case CAP_XFERCOUNT: return OneValue(TWTY_INT16, static_cast<TW_UINT16>(defaults ? -1 : g.xferCount));
    case CAP_FEEDERENABLED: return OneValue(TWTY_BOOL, defaults ? 0 : g.feeder);
    case page::CAP_FAILPAGE: return OneValue(TWTY_INT32, defaults ? 0 : g.failPage);
    case page::CAP_CLOSEREQUEST: return OneValue(TWTY_BOOL, defaults ? 0 : g.closeRequest);
    case page::CAP_LASTPARENT: return OneValue(TWTY_UINT32, g.lastParent);
    case page::CAP_READYLATER: return OneValue(TWTY_BOOL, defaults ? 0 : g.readyLater);
    // Reports 2 for any number of further threads, since only the fact that another one called is
    // recorded.
    case page::CAP_CALLTHREADS: return OneValue(TWTY_UINT32, g.otherCallers ? 2 : 1);
    case page::CAP_NOQUERYSUPPORT: return OneValue(TWTY_BOOL, defaults ? 0 : g.noQuerySupport);
    case page::CAP_OWNXFERCOUNT: return OneValue(TWTY_INT16, static_cast<TW_UINT16>(g.xferCount));
    case page::CAP_SLOWSCAN: return OneValue(TWTY_UINT32, defaults ? 0 : g.slowScanMs);
    case page::CAP_NEVERREADY: return OneValue(TWTY_BOOL, defaults ? 0 : g.neverReady);
    case page::CAP_LASTMECH: return OneValue(TWTY_UINT16, g.lastMech);
    case page::CAP_CLOSEINXFER: return OneValue(TWTY_UINT16, defaults ? 0 : g.closeInXfer);
    case ICAP_XFERMECH: {
        const TW_UINT16 v[] = {TWSX_NATIVE, TWSX_MEMORY};
        const TW_UINT16 cur = defaults ? TW_UINT16{TWSX_NATIVE} : g.xferMech;
        if (!all) return OneValue(TWTY_UINT16, cur);
        return Enumeration(TWTY_UINT16, v, 2, cur == TWSX_MEMORY ? 1 : 0, 0);
    }
    case ICAP_PIXELTYPE: {
        const TW_UINT16 v[] = {TWPT_GRAY, TWPT_RGB};
        const TW_UINT16 cur = defaults ? TW_UINT16{TWPT_RGB} : g.pixelType;
        if (!all) return OneValue(TWTY_UINT16, cur);
        return Enumeration(TWTY_UINT16, v, 2, cur == TWPT_RGB ? 1 : 0, 1);
    }
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
        const TW_UINT32 v[] = {Fix32(50), Fix32(75), Fix32(100)};
        const TW_UINT16 cur = defaults ? 75 : g.resolution;
        if (!all) return OneValue(TWTY_FIX32, Fix32(cur));
        // The last argument is the index of the default: 1 is 75, the value ResetValue restores.
        return Enumeration(TWTY_FIX32, v, 3, ResolutionIndex(cur), 1);
    }
    case CAP_SUPPORTEDCAPS: {
        HGLOBAL h = GlobalAlloc(GHND, offsetof(TW_ARRAY, ItemList) + sizeof kSupported);
        auto* p = static_cast<TW_ARRAY*>(GlobalLock(h));
        p->ItemType = TWTY_UINT16;
        p->NumItems = sizeof kSupported / sizeof kSupported[0];
        std::memcpy(p->ItemList, kSupported, sizeof kSupported);
        GlobalUnlock(h);
        return h;
    }
    default: return nullptr;
    }
}

// The values here have to agree with Source's initializers and with the defaults CurrentValue
// reports. Capabilities without a case, such as the get-only ones, are left alone, so MSG_RESET on
// them merely returns the current value.
void ResetValue(TW_UINT16 cap) {
    switch (cap) {
    case CAP_XFERCOUNT: g.xferCount = -1; break;
    case CAP_FEEDERENABLED: g.feeder = false; break;
    case page::CAP_FAILPAGE: g.failPage = 0; break;
    case page::CAP_CLOSEREQUEST: g.closeRequest = false; break;
    case page::CAP_READYLATER: g.readyLater = false; break;
    case page::CAP_NOQUERYSUPPORT: g.noQuerySupport = false; break;
    case page::CAP_SLOWSCAN: g.slowScanMs = 0; break;
    case page::CAP_NEVERREADY: g.neverReady = false; break;
    case page::CAP_CLOSEINXFER: g.closeInXfer = 0; break;
    case ICAP_XFERMECH: g.xferMech = TWSX_NATIVE; break;
    case ICAP_PIXELTYPE: g.pixelType = TWPT_RGB; break;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: g.resolution = 75; break;
    default: break;
    }
}

// Takes a TW_ONEVALUE only and copies value and type out before unlocking, so no later return
// leaves the block locked. The container stays the caller's. Get-only capabilities have no case
// and end in TWCC_CAPUNSUPPORTED.
TW_UINT16 SetValue(TW_CAPABILITY* c) {
    if (c->ConType != TWON_ONEVALUE || !c->hContainer) return Fail(TWCC_BADVALUE);
    auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(c->hContainer));
    if (!one) return Fail(TWCC_LOWMEMORY);
    const TW_UINT32 v = one->Item;
    const TW_UINT16 type = one->ItemType;
    GlobalUnlock(c->hContainer);
    switch (c->Cap) {
    case CAP_XFERCOUNT:
        if (type != TWTY_INT16) return Fail(TWCC_BADVALUE);
        g.xferCount = static_cast<TW_INT16>(v);
        return TWRC_SUCCESS;
    // Item has 32 bits while a TW_BOOL has 16, so only the low half counts; the 16-bit values
    // below are masked likewise.
    case CAP_FEEDERENABLED: g.feeder = (v & 0xffff) != 0; return TWRC_SUCCESS;
    case page::CAP_FAILPAGE: g.failPage = static_cast<TW_INT32>(v); return TWRC_SUCCESS;
    case page::CAP_CLOSEREQUEST: g.closeRequest = (v & 0xffff) != 0; return TWRC_SUCCESS;
    case page::CAP_READYLATER: g.readyLater = (v & 0xffff) != 0; return TWRC_SUCCESS;
    case page::CAP_NOQUERYSUPPORT: g.noQuerySupport = (v & 0xffff) != 0; return TWRC_SUCCESS;
    case page::CAP_SLOWSCAN: g.slowScanMs = v; return TWRC_SUCCESS;
    case page::CAP_NEVERREADY: g.neverReady = (v & 0xffff) != 0; return TWRC_SUCCESS;
    case page::CAP_CLOSEINXFER:
        if ((v & 0xffff) != 0 && (v & 0xffff) != 6 && (v & 0xffff) != 7) return Fail(TWCC_BADVALUE);
        g.closeInXfer = v & 0xffff;
        return TWRC_SUCCESS;
    case ICAP_XFERMECH:
        if ((v & 0xffff) != TWSX_NATIVE && (v & 0xffff) != TWSX_MEMORY) return Fail(TWCC_BADVALUE);
        g.xferMech = v & 0xffff;
        return TWRC_SUCCESS;
    case ICAP_PIXELTYPE:
        if ((v & 0xffff) != TWPT_GRAY && (v & 0xffff) != TWPT_RGB) return Fail(TWCC_BADVALUE);
        g.pixelType = v & 0xffff;
        return TWRC_SUCCESS;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
        if (type != TWTY_FIX32) return Fail(TWCC_BADVALUE);
        // The nearest resolution the scanner has; anything else is rounded.
        const int want = static_cast<TW_INT16>(v & 0xffff);
        // Both axes share one resolution, so setting either changes both. A request for 80 lies
        // 30, 5 and 20 away from 50, 75 and 100 and becomes 75.
        TW_UINT16 best = page::kResolutions[0];
        for (TW_UINT16 r : page::kResolutions)
            if ((r > want ? r - want : want - r) < (best > want ? best - want : want - best)) best = r;
        g.resolution = best;
        // TWRC_CHECKSTATUS tells the caller that the value was taken but altered. The upper half
        // of v is the fraction, so 75.5 also becomes 75 with this answer, while exactly 75 gives
        // TWRC_SUCCESS.
        return (best == want && (v >> 16) == 0) ? TWRC_SUCCESS : TWRC_CHECKSTATUS;
    }
    default: return Fail(TWCC_CAPUNSUPPORTED);
    }
}

// Checks that the capability is known, then the message, then the state: values can be read in any
// state, but set or reset only in state 4, before the source is enabled. A batch therefore keeps
// its size and format from start to end.
TW_UINT16 Capability(TW_UINT16 msg, TW_CAPABILITY* c) {
    bool known = false;
    for (TW_UINT16 k : kSupported) known = known || k == c->Cap;
    if (!known) return Fail(TWCC_CAPUNSUPPORTED);
    switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
    case MSG_RESET:
        if (msg == MSG_RESET) {
            // Checked before ResetValue, so a refused reset changes nothing.
            if (g.state != 4) return Fail(TWCC_SEQERROR);
            ResetValue(c->Cap);
        }
        c->hContainer = CurrentValue(c->Cap, msg == MSG_GET, msg == MSG_GETDEFAULT);
        if (!c->hContainer) return Fail(TWCC_LOWMEMORY);
        // Has to name the container CurrentValue just built: a list only for MSG_GET on these
        // four, an array for CAP_SUPPORTEDCAPS whatever the message, a single value for the rest.
        c->ConType = (msg == MSG_GET && (c->Cap == ICAP_XFERMECH || c->Cap == ICAP_PIXELTYPE ||
                                         c->Cap == ICAP_XRESOLUTION || c->Cap == ICAP_YRESOLUTION))
                         ? TWON_ENUMERATION
                         : (c->Cap == CAP_SUPPORTEDCAPS ? TWON_ARRAY : TWON_ONEVALUE);
        return TWRC_SUCCESS;
    case MSG_QUERYSUPPORT: {
        if (g.noQuerySupport) return Fail(TWCC_BADPROTOCOL);
        const bool readOnly =
            c->Cap == page::CAP_LASTPARENT || c->Cap == page::CAP_CALLTHREADS || c->Cap == page::CAP_OWNXFERCOUNT ||
            c->Cap == page::CAP_LASTMECH;
        // 0x0f & ~0x02 is 0x0d, the answer for the get-only capabilities; the others report 0x3f.
        const TW_INT32 ops = readOnly ? 0x0f & ~0x02 : 0x3f;
        c->ConType = TWON_ONEVALUE;
        c->hContainer = OneValue(TWTY_INT32, ops);
        return TWRC_SUCCESS;
    }
    case MSG_SET:
        if (g.state != 4) return Fail(TWCC_SEQERROR);
        return SetValue(c);
    default: return Fail(TWCC_BADPROTOCOL);
    }
}

// ---------------------------------------------------------------- transfers
void StartBatch() {
    // The feeder holds 3 sheets and the flatbed 1, and a positive transfer count can only lower
    // that: feeder on with count 2 gives 2 pages, feeder off with count 5 gives 1. The result is
    // at least 1, which MSG_ENDXFER relies on when it counts down.
    std::uint32_t n = g.feeder ? page::kFeederSheets : 1;
    if (g.xferCount > 0 && static_cast<std::uint32_t>(g.xferCount) < n) n = g.xferCount;
    g.page = 1;
    g.pagesLeft = n;
    g.rowsSent = 0;
    g.closeAsked = false;
}

// Builds the whole page as one DIB in global memory: header, then a 256-entry gray palette for
// gray pages, then the rows. On success the block is handed over through out and not touched
// again. The failures return before out is written and leave the state at 6, so the page can still
// be ended or the batch reset.
TW_UINT16 NativeTransfer(TW_HANDLE* out) {
    if (g.state != 6) return Fail(TWCC_SEQERROR);
    // The wait comes before the scripted failure, so a page that jams takes as long as one that
    // arrives.
    if (g.slowScanMs) Sleep(g.slowScanMs);
    if (static_cast<TW_INT32>(g.page) == g.failPage) return Fail(TWCC_PAPERJAM);
    const std::uint32_t w = Width(), h = Height(), ch = Channels();
    // DIB rows are rounded up to a multiple of 4 bytes: 300 RGB pixels are 7200 bits, (7200 + 31)
    // / 32 = 225 words, so 900 bytes.
    const std::uint32_t stride = (w * ch * 8 + 31) / 32 * 4;
    const std::uint32_t colors = ch == 1 ? 256 : 0;
    HGLOBAL block = GlobalAlloc(GHND, sizeof(BITMAPINFOHEADER) + colors * 4 + stride * h);
    if (!block) return Fail(TWCC_LOWMEMORY);
    auto* bytes = static_cast<std::uint8_t*>(GlobalLock(block));
    auto* bih = reinterpret_cast<BITMAPINFOHEADER*>(bytes);
    bih->biSize = sizeof(BITMAPINFOHEADER);
    bih->biWidth = static_cast<LONG>(w);
    bih->biHeight = static_cast<LONG>(h);
    bih->biPlanes = 1;
    bih->biBitCount = static_cast<WORD>(ch * 8);
    bih->biCompression = BI_RGB;
    bih->biSizeImage = stride * h;
    // An inch is 0.0254 m, so dpi * 10000 / 254 gives pixels per metre, rounded down: 75 becomes
    // 2952.
    bih->biXPelsPerMeter = bih->biYPelsPerMeter = static_cast<LONG>(g.resolution * 10000 / 254);
    bih->biClrUsed = colors;
    std::uint8_t* palette = bytes + sizeof(BITMAPINFOHEADER);
    for (std::uint32_t i = 0; i < colors; ++i) {
        // Each entry has equal blue, green and red, so a gray sample used as an index shows as
        // itself. The fourth byte stays 0 from GHND.
        palette[i * 4] = palette[i * 4 + 1] = palette[i * 4 + 2] = static_cast<std::uint8_t>(i);
    }
    std::uint8_t* rows = palette + colors * 4;
    for (std::uint32_t y = 0; y < h; ++y) {
        // The top line y = 0 goes to the end of the block: with 225 lines, to row 224.
        std::uint8_t* row = rows + (h - 1 - y) * stride;  // bottom-up
        for (std::uint32_t x = 0; x < w; ++x) {
            for (std::uint32_t c = 0; c < ch; ++c) {
                // BGR in a DIB.
                row[x * ch + (ch == 3 ? 2 - c : 0)] = orvan::testsource::PageSample(g.page, x, y, ch == 3 ? c : 0);
            }
        }
    }
    GlobalUnlock(block);
    *out = block;
    // The state moves on before the close request goes out, so the application hears it with the
    // transfer already counted as made.
    g.state = 7;
    g.lastMech = TWSX_NATIVE;
    CloseInState(7);
    return TWRC_XFERDONE;
}

// Sends the page in strips of as many whole rows as the caller's buffer holds, with rowsSent
// marking where the next one begins. The first strip moves the state from 6 to 7, and the one that
// completes the page returns TWRC_XFERDONE. At the default settings a buffer of 14400 bytes takes
// 16 rows of 900, so 225 rows arrive as 14 full strips and a last one of a single row.
TW_UINT16 MemoryTransfer(TW_IMAGEMEMXFER* x) {
    if (g.state != 6 && g.state != 7) return Fail(TWCC_SEQERROR);
    // A scripted jam strikes only before the first strip; once in state 7 the page runs to its
    // end.
    if (g.state == 6 && static_cast<TW_INT32>(g.page) == g.failPage) return Fail(TWCC_PAPERJAM);
    const std::uint32_t rowBytes = MemoryRowBytes();
    // The buffer must be given as a plain pointer and hold at least one full row; a smaller one
    // would yield strips of 0 rows and the page would never end.
    if (!x->Memory.TheMem || x->Memory.Length < rowBytes || !(x->Memory.Flags & TWMF_POINTER)) {
        return Fail(TWCC_BADVALUE);
    }
    const std::uint32_t h = Height(), ch = Channels();
    std::uint32_t rows = x->Memory.Length / rowBytes;
    if (rows > h - g.rowsSent) rows = h - g.rowsSent;
    auto* out = static_cast<std::uint8_t*>(x->Memory.TheMem);
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint32_t y = g.rowsSent + r;
        // i counts bytes across the row: in RGB, byte 301 is pixel 301 / 3 = 100, sample 301 % 3 =
        // 1, green. Samples go out in RGB order, where the native DIB has BGR.
        for (std::uint32_t i = 0; i < rowBytes; ++i) {
            out[r * rowBytes + i] = orvan::testsource::PageSample(g.page, i / ch, y, ch == 3 ? i % ch : 0);
        }
    }
    x->Compression = 0;
    x->BytesPerRow = rowBytes;
    x->Columns = Width();
    x->Rows = rows;
    x->XOffset = 0;
    x->YOffset = g.rowsSent;
    x->BytesWritten = rows * rowBytes;
    g.rowsSent += rows;
    g.state = 7;
    g.lastMech = TWSX_MEMORY;
    CloseInState(7);
    return g.rowsSent == h ? TWRC_XFERDONE : TWRC_SUCCESS;
}

// Describes the page from the current settings, which cannot change during a batch, so the answer
// holds for both kinds of transfer.
TW_UINT16 ImageInfo(TW_IMAGEINFO* info) {
    if (g.state != 6 && g.state != 7) return Fail(TWCC_SEQERROR);
    std::memset(info, 0, sizeof *info);
    info->XResolution.Whole = info->YResolution.Whole = static_cast<TW_INT16>(g.resolution);
    info->ImageWidth = static_cast<TW_INT32>(Width());
    info->ImageLength = static_cast<TW_INT32>(Height());
    info->SamplesPerPixel = static_cast<TW_INT16>(Channels());
    for (std::uint32_t c = 0; c < Channels(); ++c) info->BitsPerSample[c] = 8;
    info->BitsPerPixel = static_cast<TW_INT16>(Channels() * 8);
    info->PixelType = static_cast<TW_INT16>(g.pixelType);
    // Asked only after info is filled in, and only in state 6, before any transfer of this page.
    if (g.state == 6) CloseInState(6);
    return TWRC_SUCCESS;
}

// Moves the batch along. With three sheets, successive MSG_ENDXFER calls report 2, 1 and 0; the
// state goes back to 6 while pages remain and to 5 after the last.
TW_UINT16 Pending(TW_UINT16 msg, TW_PENDINGXFERS* p) {
    switch (msg) {
    case MSG_GET: p->Count = static_cast<TW_UINT16>(g.state >= 6 ? g.pagesLeft : 0); return TWRC_SUCCESS;
    case MSG_ENDXFER:
        // State 6 is accepted as well as 7, so a page that was never transferred, or whose
        // transfer failed, can be skipped. In both states pagesLeft is at least 1, so the
        // decrement cannot wrap below zero.
        if (g.state != 6 && g.state != 7) return Fail(TWCC_SEQERROR);
        --g.pagesLeft;
        ++g.page;
        g.rowsSent = 0;
        p->Count = static_cast<TW_UINT16>(g.pagesLeft);
        g.state = g.pagesLeft > 0 ? 6 : 5;
        return TWRC_SUCCESS;
    case MSG_RESET:
        // A page already in transfer has to be closed with MSG_ENDXFER first; the reset then drops
        // the sheets still waiting.
        if (g.state != 6) return Fail(TWCC_SEQERROR);
        g.pagesLeft = 0;
        p->Count = 0;
        g.state = 5;
        return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
    }
}

// ---------------------------------------------------------------- dialog
// The source's own dialog (ShowUI): a window over the application's, with
// Scan (the page becomes ready) and Cancel (the source asks to be closed).
// Its messages come through the application's loop, as TWAIN 1 dialogs'
// do. Title and button places are what the dialog test looks for.
HWND g_dialog = nullptr;
// The ids tie three places together: the buttons' creation, CtlID in WM_DRAWITEM and the low word
// of wParam in WM_COMMAND.
constexpr int kScanButton = 1, kCancelButton = 2;

// May be called with no dialog open. A button press closes the dialog before MSG_DISABLEDS does so
// again, and clearing the handle makes the second call do nothing.
void CloseDialog() {
    if (g_dialog) DestroyWindow(g_dialog);
    g_dialog = nullptr;
}

void StartScan();

// The dialog draws itself and its buttons: it does not count on the
// system's drawing of frames and controls (absent under wine without a
// window manager).
void Fill(HDC dc, const RECT& r, COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &r, b);
    DeleteObject(b);
}

// Paints the dialog, draws the buttons when they ask through WM_DRAWITEM, and turns a press into
// the message the application waits for.
LRESULT CALLBACK DialogProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        RECT r;
        GetClientRect(w, &r);
        Fill(dc, r, RGB(212, 208, 200));
        SetBkMode(dc, TRANSPARENT);
        TextOutA(dc, 20, 12, "orvan Test Scanner: scan a page?", 32);
        EndPaint(w, &ps);
        return 0;
    }
    if (m == WM_DRAWITEM) {
        const auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
        Fill(d->hDC, d->rcItem, RGB(90, 90, 90));
        RECT inner = d->rcItem;
        InflateRect(&inner, -2, -2);
        Fill(d->hDC, inner, RGB(240, 240, 240));
        SetBkMode(d->hDC, TRANSPARENT);
        const char* label = d->CtlID == kScanButton ? "Scan" : "Cancel";
        DrawTextA(d->hDC, label, -1, &inner, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        return TRUE;
    }
    if (m == WM_COMMAND && (LOWORD(wp) == kScanButton || LOWORD(wp) == kCancelButton)) {
        const bool scan = LOWORD(wp) == kScanButton;
        // The window goes first, so the application never gets its answer with the dialog still
        // up. After this w is no longer valid, and nothing below uses it.
        CloseDialog();
        if (scan) {
            // The batch and state 6 have to be in place before MSG_XFERREADY, since transfers are
            // refused in any other state. Cancel leaves the state at 5, from which MSG_DISABLEDS
            // is allowed.
            StartScan();
            Notify(MSG_XFERREADY);
        } else {
            Notify(MSG_CLOSEDSREQ);
        }
        return 0;
    }
    return DefWindowProcA(w, m, wp, lp);
}

// Opens the dialog 60 pixels right of and below the parent's corner: over a parent at (40, 30) it
// appears at (100, 90), with no parent at (160, 160). As a popup with parent as its owner it stays
// above that window, even one of another process.
bool OpenDialog(HWND parent) {
    static bool registered = false;
    if (!registered) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DialogProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = "orvanTestSourceDialog";
        // Stays false if registration fails, so the next opening tries again. Class and window use
        // the same module handle, which lets CreateWindowExA find the class.
        registered = RegisterClassA(&wc) != 0;
    }
    RECT r{100, 100, 100, 100};
    if (parent && IsWindow(parent)) GetWindowRect(parent, &r);
    g_dialog = CreateWindowExA(0, "orvanTestSourceDialog", "orvan Test Scanner - Scan",
                               WS_POPUP | WS_CAPTION | WS_VISIBLE, r.left + 60, r.top + 60, 260, 120, parent,
                               nullptr, GetModuleHandleA(nullptr), nullptr);
    if (!g_dialog) return false;
    // BS_OWNERDRAW makes the button send WM_DRAWITEM to the dialog instead of drawing itself. For
    // a child window the menu argument carries the control's id.
    CreateWindowExA(0, "BUTTON", "Scan", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 20, 40, 100, 30, g_dialog,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(kScanButton)), GetModuleHandleA(nullptr), nullptr);
    CreateWindowExA(0, "BUTTON", "Cancel", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 140, 40, 100, 30, g_dialog,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(kCancelButton)), GetModuleHandleA(nullptr),
                    nullptr);
    // Paints the dialog now rather than when the application's loop next gets to it.
    UpdateWindow(g_dialog);
    return true;
}

void StartScan() {
    StartBatch();
    g.state = 6;
}

// Enables the source from state 4 and disables it from state 5 only, so a batch must be ended or
// reset before it can be disabled. The scripted cases are tried in a fixed order: a close request
// wins over never being ready, and both win over showing the dialog. These three leave the state
// at 5; without them the batch starts at once.
TW_UINT16 UserInterface(TW_UINT16 msg, TW_USERINTERFACE* ui) {
    if (msg == MSG_DISABLEDS) {
        if (g.state != 5) return Fail(TWCC_SEQERROR);
        CloseDialog();
        g.state = 4;
        return TWRC_SUCCESS;
    }
    if (msg != MSG_ENABLEDS) return Fail(TWCC_BADPROTOCOL);
    if (g.state != 4) return Fail(TWCC_SEQERROR);
    g.lastParent = static_cast<TW_UINT32>(reinterpret_cast<UINT_PTR>(ui->hParent));
    g.state = 5;
    if (g.closeRequest) {
        // As a user's Cancel would: later, from the application's message loop.
        SetTimer(nullptr, 0, 20, CloseRequestTimer);
        return TWRC_SUCCESS;
    }
    if (g.neverReady) return TWRC_SUCCESS;
    if (ui->ShowUI) return OpenDialog(static_cast<HWND>(ui->hParent)) ? TW_UINT16{TWRC_SUCCESS} : Fail(TWCC_LOWMEMORY);
    StartBatch();
    // Set before either way of saying "ready", since the application may start its transfer as
    // soon as it hears.
    g.state = 6;
    if (g.readyLater) {
        HANDLE t = CreateThread(nullptr, 0, ReadyLater, nullptr, 0, nullptr);
        if (!t) return Fail(TWCC_LOWMEMORY);
        // Gives up only the handle; the thread runs on by itself.
        CloseHandle(t);
        return TWRC_SUCCESS;
    }
    Notify(MSG_XFERREADY);
    return TWRC_SUCCESS;
}

TW_UINT16 Identity(TW_IDENTITY* origin, TW_UINT16 msg, TW_IDENTITY* id) {
    switch (msg) {
    case MSG_GET: {
        // The Id is the caller's, not the source's to fill in, so it is carried over the memset.
        const TW_UINT32 keep = id->Id;
        std::memset(id, 0, sizeof *id);
        id->Id = keep;
        id->Version.MajorNum = 1;
        id->Version.Language = TWLG_ENGLISH;
        id->Version.Country = TWCY_USA;
        std::strcpy(id->Version.Info, "test source");
#if defined(ORVAN_TEST_SOURCE_DS2)
        id->ProtocolMajor = 2;
        id->ProtocolMinor = 4;
        id->SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
#else
        id->ProtocolMajor = 1;
        id->ProtocolMinor = 9;
        id->SupportedGroups = DG_CONTROL | DG_IMAGE;
#endif
        std::strcpy(id->Manufacturer, "orvan");
        std::strcpy(id->ProductFamily, "orvan tests");
#if defined(ORVAN_TEST_SOURCE_DS2)
        std::strcpy(id->ProductName, page::kProductName2);
#else
        std::strcpy(id->ProductName, page::kProductName);
#endif
        return TWRC_SUCCESS;
    }
    case MSG_OPENDS:
        // The DLL may stay loaded between sessions: every open starts afresh.
        g = Source{};
        {
            // A test that plays whole sessions through the simulator, which
            // sets no custom capability, scripts the close request here:
            // 1 as CAP_CLOSEREQUEST, 6 or 7 as CAP_CLOSEINXFER.
            char v[4] = {};
            if (GetEnvironmentVariableA("ORVAN_TEST_SOURCE_CLOSEREQUEST", v, sizeof v) > 0) {
                g.closeRequest = v[0] == '1';
                if (v[0] == '6' || v[0] == '7') g.closeInXfer = static_cast<TW_UINT16>(v[0] - '0');
            }
        }
        // Recorded after g is replaced, so the thread that opens a session is its first caller
        // even if an earlier session ran on another thread.
        g.caller = GetCurrentThreadId();
        // Both identities are copied because Notify needs them long after this call has returned.
        g.self = *id;
        if (origin) g.app = *origin;
        g.state = 4;
        return TWRC_SUCCESS;
    case MSG_CLOSEDS:
        // An enabled source has to be disabled first, which also takes down an open dialog.
        if (g.state != 4) return Fail(TWCC_SEQERROR);
        g.state = 3;
        return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
    }
}

}  // namespace

// The one entry point: it deals with the status question, clears the old condition code, notes the
// calling thread and passes the triplet on to its handler.
extern "C" __declspec(dllexport) TW_UINT16 WINAPI
    DS_Entry(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // Must come before cc is cleared below, or the question about a failure would wipe out its own
    // answer. Reading the code resets it, so a second question gets TWCC_SUCCESS.
    if (dg == DG_CONTROL && dat == DAT_STATUS) {
        auto* st = static_cast<TW_STATUS*>(data);
        st->ConditionCode = g.cc;
        st->Data = 0;
        g.cc = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    g.cc = TWCC_SUCCESS;
    // caller is 0 until the first MSG_OPENDS, so calls made before any session are not counted.
    if (g.caller != 0 && g.caller != GetCurrentThreadId()) g.otherCallers = true;
    // Spares the handlers a null check, as each of them writes or reads through data.
    if (!data && dat != DAT_NULL) return Fail(TWCC_BADVALUE);
    if (dg == DG_CONTROL) {
        switch (dat) {
        case DAT_IDENTITY: return Identity(origin, msg, static_cast<TW_IDENTITY*>(data));
        case DAT_CAPABILITY: return Capability(msg, static_cast<TW_CAPABILITY*>(data));
        case DAT_USERINTERFACE: return UserInterface(msg, static_cast<TW_USERINTERFACE*>(data));
        case DAT_PENDINGXFERS: return Pending(msg, static_cast<TW_PENDINGXFERS*>(data));
        // No event is ever claimed, so the application dispatches them all itself, and that is how
        // the dialog and the close timer get their messages.
        case DAT_EVENT: static_cast<TW_EVENT*>(data)->TWMessage = MSG_NULL; return TWRC_NOTDSEVENT;
        // A TWAIN 2 manager hands its entry points over; the source finds
        // the manager's DSM_Entry by its module.
        case DAT_ENTRYPOINT: return msg == MSG_SET ? TW_UINT16{TWRC_SUCCESS} : Fail(TWCC_BADPROTOCOL);
        case DAT_SETUPMEMXFER: {
            auto* s = static_cast<TW_SETUPMEMXFER*>(data);
            // Counted in whole rows, since MemoryTransfer sends nothing smaller: at the default
            // settings at least 900 bytes, at most 57600, and by preference 14400.
            s->MinBufSize = MemoryRowBytes();
            s->MaxBufSize = MemoryRowBytes() * 64;
            s->Preferred = MemoryRowBytes() * 16;
            return TWRC_SUCCESS;
        }
        default: return Fail(TWCC_BADPROTOCOL);
        }
    }
    if (dg == DG_IMAGE) {
        switch (dat) {
        case DAT_IMAGEINFO: return ImageInfo(static_cast<TW_IMAGEINFO*>(data));
        case DAT_IMAGENATIVEXFER: return NativeTransfer(static_cast<TW_HANDLE*>(data));
        case DAT_IMAGEMEMXFER: return MemoryTransfer(static_cast<TW_IMAGEMEMXFER*>(data));
        default: return Fail(TWCC_BADPROTOCOL);
        }
    }
    return Fail(TWCC_BADPROTOCOL);
}
