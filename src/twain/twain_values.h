// TWAIN's names and values, once for every part of the system: the driver,
// the proxy and its back-ends, the server end and the data source, the
// simulator. Values as the TWAIN standard gives them, plus the few of our
// own, marked. Header-only, standard library only.
//
// They are members of orvan (where the driver names them) and of
// orvan::twain (where the TWAIN layers do): one definition, two ways to name
// it.
#pragma once

#include <cstdint>

namespace orvan {
inline namespace twain_values {

// Data groups, and the flags an identity's SupportedGroups carries beside them.
enum : std::uint32_t { DG_CONTROL = 1, DG_IMAGE = 2 };
enum : std::uint32_t { DF_DSM2 = 0x10000000, DF_APP2 = 0x20000000, DF_DS2 = 0x40000000 };

// Data argument types.
enum : std::uint32_t {
    DAT_NULL = 0x0000,
    DAT_CAPABILITY = 0x0001,
    DAT_EVENT = 0x0002,
    DAT_IDENTITY = 0x0003,
    DAT_PARENT = 0x0004,
    DAT_PENDINGXFERS = 0x0005,
    DAT_SETUPMEMXFER = 0x0006,
    DAT_XFERGROUP = 0x0007,
    DAT_STATUS = 0x0008,
    DAT_USERINTERFACE = 0x0009,
    DAT_CALLBACK = 0x0010,
    DAT_CALLBACK2 = 0x0012,
    DAT_IMAGEINFO = 0x0101,
    DAT_IMAGELAYOUT = 0x0102,
    DAT_IMAGEMEMXFER = 0x0103,
    DAT_IMAGENATIVEXFER = 0x0104,
    DAT_ENTRYPOINT = 0x0403,
};

// Messages.
enum : std::uint32_t {
    MSG_NULL = 0x0000,
    MSG_GET = 0x0001,
    MSG_GETCURRENT = 0x0002,
    MSG_GETDEFAULT = 0x0003,
    MSG_GETFIRST = 0x0004,
    MSG_GETNEXT = 0x0005,
    MSG_SET = 0x0006,
    MSG_RESET = 0x0007,
    MSG_QUERYSUPPORT = 0x0008,
    MSG_XFERREADY = 0x0101,
    MSG_CLOSEDSREQ = 0x0102,
    MSG_CLOSEDSOK = 0x0103,
    MSG_DEVICEEVENT = 0x0104,
    MSG_OPENDSM = 0x0301,
    MSG_CLOSEDSM = 0x0302,
    MSG_OPENDS = 0x0401,
    MSG_CLOSEDS = 0x0402,
    MSG_USERSELECT = 0x0403,
    MSG_DISABLEDS = 0x0501,
    MSG_ENABLEDS = 0x0502,
    MSG_ENABLEDSUIONLY = 0x0503,
    MSG_PROCESSEVENT = 0x0601,
    MSG_ENDXFER = 0x0701,
    MSG_STOPFEEDER = 0x0702,
    MSG_REGISTER_CALLBACK = 0x0902,
};

// Return codes.
enum : std::uint16_t {
    TWRC_SUCCESS = 0,
    TWRC_FAILURE = 1,
    TWRC_CHECKSTATUS = 2,
    TWRC_CANCEL = 3,
    TWRC_DSEVENT = 4,
    TWRC_NOTDSEVENT = 5,
    TWRC_XFERDONE = 6,
    TWRC_ENDOFLIST = 7,
};

// Condition codes.
enum : std::uint16_t {
    TWCC_SUCCESS = 0,
    TWCC_BUMMER = 1,
    TWCC_LOWMEMORY = 2,
    TWCC_NODS = 3,
    TWCC_OPERATIONERROR = 5,
    TWCC_BADCAP = 6,
    TWCC_BADPROTOCOL = 9,
    TWCC_BADVALUE = 10,
    TWCC_SEQERROR = 11,
    TWCC_BADDEST = 12,
    TWCC_CAPUNSUPPORTED = 13,
    TWCC_CAPBADOPERATION = 14,
    TWCC_CAPSEQERROR = 15,
    TWCC_DENIED = 16,
    TWCC_PAPERJAM = 20,
    TWCC_PAPERDOUBLEFEED = 21,
    TWCC_CHECKDEVICEONLINE = 23,
};

// Item types.
enum : std::uint16_t {
    TWTY_INT8 = 0,
    TWTY_INT16 = 1,
    TWTY_INT32 = 2,
    TWTY_UINT8 = 3,
    TWTY_UINT16 = 4,
    TWTY_UINT32 = 5,
    TWTY_BOOL = 6,
    TWTY_FIX32 = 7,
    TWTY_FRAME = 8,
    TWTY_STR32 = 9,
    TWTY_STR64 = 10,
    TWTY_STR128 = 11,
    TWTY_STR255 = 12,
};

// Containers.
enum : std::uint16_t { TWON_ARRAY = 3, TWON_ENUMERATION = 4, TWON_ONEVALUE = 5, TWON_RANGE = 6, TWON_DONTCARE16 = 0xffff };

// Which messages a capability takes (MSG_QUERYSUPPORT).
enum : std::uint16_t {
    TWQC_GET = 0x0001,
    TWQC_SET = 0x0002,
    TWQC_GETDEFAULT = 0x0004,
    TWQC_GETCURRENT = 0x0008,
    TWQC_RESET = 0x0010,
};
inline constexpr std::uint16_t TWQC_READ_ONLY = TWQC_GET | TWQC_GETDEFAULT | TWQC_GETCURRENT;
inline constexpr std::uint16_t TWQC_ALL = TWQC_READ_ONLY | TWQC_SET | TWQC_RESET;

// Capabilities.
enum : std::uint16_t {
    CAP_XFERCOUNT = 0x0001,
    ICAP_COMPRESSION = 0x0100,
    ICAP_PIXELTYPE = 0x0101,
    ICAP_UNITS = 0x0102,
    ICAP_XFERMECH = 0x0103,
    CAP_FEEDERENABLED = 0x1002,
    CAP_FEEDERLOADED = 0x1003,
    CAP_SUPPORTEDCAPS = 0x1005,
    CAP_UICONTROLLABLE = 0x100E,
    ICAP_PHYSICALWIDTH = 0x1111,
    ICAP_PHYSICALHEIGHT = 0x1112,
    ICAP_XRESOLUTION = 0x1118,
    ICAP_YRESOLUTION = 0x1119,
    ICAP_PIXELFLAVOR = 0x111F,
    ICAP_SUPPORTEDSIZES = 0x1122,
    ICAP_BITDEPTH = 0x112B,
    // Ours, in the custom range: the seed from which pages are generated.
    // Only the virtual scanner has it: on other sources 0x8001 means
    // whatever their maker chose.
    CAP_PAGESEED = 0x8001,
};

// The product name of the proxy's virtual scanner, the source of CAP_PAGESEED.
inline constexpr char VIRTUAL_SCANNER_NAME[] = "Orvan Virtual Scanner";

// Capability values.
enum : std::uint32_t { TWMF_APPOWNS = 0x1, TWMF_DSMOWNS = 0x2, TWMF_DSOWNS = 0x4, TWMF_POINTER = 0x8, TWMF_HANDLE = 0x10 };
enum : std::uint16_t { TWPT_BW = 0, TWPT_GRAY = 1, TWPT_RGB = 2 };
enum : std::uint16_t { TWSX_NATIVE = 0, TWSX_MEMORY = 2 };
enum : std::uint16_t { TWSS_NONE = 0, TWSS_A4 = 1, TWSS_USLETTER = 3, TWSS_A5 = 5 };
enum : std::uint16_t { TWUN_INCHES = 0 };
enum : std::uint16_t { TWCP_NONE = 0 };
enum : std::uint16_t { TWPF_CHOCOLATE = 0 };
enum : std::uint16_t { TWLG_ENGLISH = 2, TWCY_USA = 1 };

// TWAIN states of a source, as the proxy reports them after an operation.
enum : std::uint16_t {
    STATE_DSM_LOADED = 2,
    STATE_DSM_OPEN = 3,
    STATE_DS_OPEN = 4,
    STATE_DS_ENABLED = 5,
    STATE_XFER_READY = 6,
    STATE_XFERRING = 7,
};

}  // namespace twain_values

namespace twain {
using namespace twain_values;
}  // namespace twain

}  // namespace orvan
