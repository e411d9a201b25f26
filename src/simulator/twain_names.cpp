/*
 * Turns TWAIN's numeric codes into their constant names, with one switch for each kind of code. A
 * known number gets its literal name; any other goes to Hex behind the prefix of its kind, so an
 * unlisted code still shows its value. Nothing is kept between calls, and a triplet is simply
 * three lookups joined by slashes.
 */
#include "twain_names.h"

#include <cstdio>

namespace orvan::host {

namespace {
// Prefixes here are at most five characters, so with 0x, eight digits and the NUL the longest text
// takes 16 of the 32 bytes. Digits are lowercase and unpadded: DG_ with 8 gives DG_0x8.
std::string Hex(const char* prefix, std::uint32_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s0x%x", prefix, v);
    return buf;
}
}  // namespace

// Groups are single bits and only a lone bit has a name: 3, control and image together, comes out
// as DG_0x3.
std::string DgName(std::uint32_t dg) {
    switch (dg) {
    case 1: return "DG_CONTROL";
    case 2: return "DG_IMAGE";
    case 4: return "DG_AUDIO";
    default: return Hex("DG_", dg);
    }
}

std::string DatName(std::uint32_t dat) {
    switch (dat) {
    case 0x0000: return "DAT_NULL";
    case 0x0001: return "DAT_CAPABILITY";
    case 0x0002: return "DAT_EVENT";
    case 0x0003: return "DAT_IDENTITY";
    case 0x0004: return "DAT_PARENT";
    case 0x0005: return "DAT_PENDINGXFERS";
    case 0x0006: return "DAT_SETUPMEMXFER";
    case 0x0007: return "DAT_SETUPFILEXFER";
    case 0x0008: return "DAT_STATUS";
    case 0x0009: return "DAT_USERINTERFACE";
    case 0x000a: return "DAT_XFERGROUP";
    case 0x0101: return "DAT_IMAGEINFO";
    case 0x0102: return "DAT_IMAGELAYOUT";
    case 0x0103: return "DAT_IMAGEMEMXFER";
    case 0x0104: return "DAT_IMAGENATIVEXFER";
    case 0x0105: return "DAT_IMAGEFILEXFER";
    default: return Hex("DAT_", dat);
    }
}

std::string MsgName(std::uint32_t msg) {
    switch (msg) {
    case 0x0000: return "MSG_NULL";
    case 0x0001: return "MSG_GET";
    case 0x0002: return "MSG_GETCURRENT";
    case 0x0003: return "MSG_GETDEFAULT";
    case 0x0004: return "MSG_GETFIRST";
    case 0x0005: return "MSG_GETNEXT";
    case 0x0006: return "MSG_SET";
    case 0x0007: return "MSG_RESET";
    case 0x0008: return "MSG_QUERYSUPPORT";
    case 0x0101: return "MSG_XFERREADY";
    case 0x0102: return "MSG_CLOSEDSREQ";
    case 0x0103: return "MSG_CLOSEDSOK";
    case 0x0104: return "MSG_DEVICEEVENT";
    case 0x0301: return "MSG_OPENDSM";
    case 0x0302: return "MSG_CLOSEDSM";
    case 0x0401: return "MSG_OPENDS";
    case 0x0402: return "MSG_CLOSEDS";
    case 0x0403: return "MSG_USERSELECT";
    case 0x0501: return "MSG_DISABLEDS";
    case 0x0502: return "MSG_ENABLEDS";
    case 0x0503: return "MSG_ENABLEDSUIONLY";
    case 0x0601: return "MSG_PROCESSEVENT";
    case 0x0701: return "MSG_ENDXFER";
    case 0x0702: return "MSG_STOPFEEDER";
    default: return Hex("MSG_", msg);
    }
}

// For example 1, 1 and 6 give DG_CONTROL/DAT_CAPABILITY/MSG_SET. An unlisted part turns to hex
// without affecting the other two.
std::string TripletName(std::uint32_t dg, std::uint32_t dat, std::uint32_t msg) {
    return DgName(dg) + "/" + DatName(dat) + "/" + MsgName(msg);
}

// An id without a case gets the CAP_ prefix whatever its range, so an unlisted image capability
// shows as CAP_ and not ICAP_.
std::string CapName(std::uint16_t cap) {
    switch (cap) {
    case 0x0001: return "CAP_XFERCOUNT";
    case 0x0100: return "ICAP_COMPRESSION";
    case 0x0101: return "ICAP_PIXELTYPE";
    case 0x0102: return "ICAP_UNITS";
    case 0x0103: return "ICAP_XFERMECH";
    case 0x1002: return "CAP_FEEDERENABLED";
    case 0x1005: return "CAP_SUPPORTEDCAPS";
    case 0x1111: return "ICAP_PHYSICALWIDTH";
    case 0x1112: return "ICAP_PHYSICALHEIGHT";
    case 0x1118: return "ICAP_XRESOLUTION";
    case 0x1119: return "ICAP_YRESOLUTION";
    case 0x1122: return "ICAP_SUPPORTEDSIZES";
    case 0x112B: return "ICAP_BITDEPTH";
    case 0x8001: return "CAP_PAGESEED";
    default: return Hex("CAP_", cap);
    }
}

// Codes from 10 up have no case: 10 gives TWRC_0xa.
std::string ReturnCodeName(std::uint16_t rc) {
    switch (rc) {
    case 0: return "TWRC_SUCCESS";
    case 1: return "TWRC_FAILURE";
    case 2: return "TWRC_CHECKSTATUS";
    case 3: return "TWRC_CANCEL";
    case 4: return "TWRC_DSEVENT";
    case 5: return "TWRC_NOTDSEVENT";
    case 6: return "TWRC_XFERDONE";
    case 7: return "TWRC_ENDOFLIST";
    case 8: return "TWRC_INFONOTSUPPORTED";
    case 9: return "TWRC_DATANOTAVAILABLE";
    default: return Hex("TWRC_", rc);
    }
}

}  // namespace orvan::host
