// The TWAIN data that the reference proxy and the server side exchange
// behind the 54-byte TWAIN header. The driver never reads it; this layout is
// ours (docs/proxy-twain-data.md). Header-only, so that the host simulator
// builds requests and reads answers from the same offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_order.h"
#include "twain_message.h"

namespace orvan::twain {

// MessageType of the proxy's own notifications (ready to transfer).
inline constexpr std::uint32_t PA_NOTIFY = 3;

// ---------------------------------------------------------------- header
// Bytes 34 to 53 of the TWAIN header, as the proxy fills them in answers and
// notifications; requests leave them 0.
inline constexpr std::size_t OFF_CONDITION_CODE = 34;   // u16 TWCC_*
inline constexpr std::size_t OFF_STATE = 36;            // u16 state after the operation
inline constexpr std::size_t DATA = TWAIN_HEADER_SIZE;  // where the TWAIN data begins

// ---------------------------------------------------------------- DAT_PARENT
// Request: u32 parent window (optional). Answer: the window received, the
// number of capability messages received and the last three BindCaps sets.
inline constexpr std::size_t OFF_PARENT_WINDOW = DATA + 0;
inline constexpr std::size_t OFF_PARENT_CAP_COUNT = DATA + 4;
inline constexpr std::size_t OFF_PARENT_CAPS = DATA + 8;  // 24 bytes
inline constexpr std::uint32_t PARENT_ANSWER_SIZE = DATA + 32;

// ---------------------------------------------------------------- DAT_IDENTITY
inline constexpr std::size_t IDENTITY_NAME_SIZE = 36;
inline constexpr std::size_t OFF_ID_ID = DATA + 0;               // u32
inline constexpr std::size_t OFF_ID_VERSION_MAJOR = DATA + 4;    // u16
inline constexpr std::size_t OFF_ID_VERSION_MINOR = DATA + 6;    // u16
inline constexpr std::size_t OFF_ID_PROTOCOL_MAJOR = DATA + 8;   // u16
inline constexpr std::size_t OFF_ID_PROTOCOL_MINOR = DATA + 10;  // u16
inline constexpr std::size_t OFF_ID_GROUPS = DATA + 12;          // u32
inline constexpr std::size_t OFF_ID_NAME = DATA + 16;            // NUL-padded
inline constexpr std::size_t OFF_ID_WINDOW = DATA + 52;          // u32, user-select window
inline constexpr std::uint32_t IDENTITY_MESSAGE_SIZE = DATA + 56;
// The rest of TWAIN's identity, behind the window so that the window stays
// where the driver rewrites it. Answers carry it; requests may end before it.
inline constexpr std::size_t IDENTITY_STR32 = 34;
inline constexpr std::size_t OFF_ID_MANUFACTURER = DATA + 56;   // TW_STR32
inline constexpr std::size_t OFF_ID_FAMILY = DATA + 90;         // TW_STR32
inline constexpr std::size_t OFF_ID_VERSION_INFO = DATA + 124;  // TW_STR32
inline constexpr std::size_t OFF_ID_LANGUAGE = DATA + 158;      // u16
inline constexpr std::size_t OFF_ID_COUNTRY = DATA + 160;       // u16
inline constexpr std::uint32_t IDENTITY_ANSWER_SIZE = DATA + 162;
static_assert(OFF_ID_NAME + IDENTITY_NAME_SIZE == OFF_ID_WINDOW);
static_assert(OFF_ID_WINDOW == OFF_USERSELECT_WINDOW, "the driver rewrites the user-select window here");
static_assert(IDENTITY_MESSAGE_SIZE == 110);
static_assert(OFF_ID_FAMILY == OFF_ID_MANUFACTURER + IDENTITY_STR32);

// ---------------------------------------------------------------- DAT_USERINTERFACE
inline constexpr std::size_t OFF_UI_DESTINATION = DATA + 0;  // u32
inline constexpr std::size_t OFF_UI_SHOWUI = DATA + 4;       // u16
inline constexpr std::size_t OFF_UI_MODALUI = DATA + 6;      // u16
inline constexpr std::size_t OFF_UI_WINDOW = DATA + 8;       // u32 hParent
inline constexpr std::uint32_t UI_MESSAGE_SIZE = DATA + 12;
static_assert(OFF_UI_WINDOW == OFF_UI_PARENT_WINDOW, "the driver rewrites the parent window here");
static_assert(UI_MESSAGE_SIZE == 66);

// ---------------------------------------------------------------- DAT_CAPABILITY
// The record of twain_caps.h: requests carry it (MSG_SET its container,
// the others at least the capability id); answers carry it whole. MSG_SET
// requests also start at CAP_GET_REQUEST_MIN: a shorter one is refused.

// ---------------------------------------------------------------- DAT_PENDINGXFERS
inline constexpr std::size_t OFF_PENDING_COUNT = DATA + 0;  // u32 pages left
inline constexpr std::size_t OFF_PENDING_EOJ = DATA + 4;    // u32, always 0
inline constexpr std::uint32_t PENDING_ANSWER_SIZE = DATA + 8;

// ---------------------------------------------------------------- DAT_IMAGELAYOUT
// TW_IMAGELAYOUT: the frame in FIX32 inches (Left, Top, Right, Bottom), then
// document, page and frame numbers. MSG_SET requests carry the whole record.
inline constexpr std::size_t OFF_LAYOUT_FRAME = DATA + 0;      // 4 x FIX32
inline constexpr std::size_t OFF_LAYOUT_DOCUMENT = DATA + 16;  // u32
inline constexpr std::size_t OFF_LAYOUT_PAGE = DATA + 20;      // u32
inline constexpr std::size_t OFF_LAYOUT_FRAMENO = DATA + 24;   // u32
inline constexpr std::uint32_t LAYOUT_MESSAGE_SIZE = DATA + 28;

// ---------------------------------------------------------------- DAT_SETUPMEMXFER
inline constexpr std::size_t OFF_SETUPMEM_MIN = DATA + 0;        // u32 bytes
inline constexpr std::size_t OFF_SETUPMEM_MAX = DATA + 4;        // u32
inline constexpr std::size_t OFF_SETUPMEM_PREFERRED = DATA + 8;  // u32
inline constexpr std::uint32_t SETUPMEM_ANSWER_SIZE = DATA + 12;

// ---------------------------------------------------------------- DAT_IMAGEMEMXFER
// Request: optional u32 at 54, the most strip bytes the server takes (0 or
// absent: the preferred size). Answer: TW_IMAGEMEMXFER's fields, then the
// strip's BytesWritten bytes: whole rows, top row first, TWAIN's memory
// format (RGB order, 1-bit rows with 0 black), rows of BytesPerRow.
inline constexpr std::size_t OFF_MEMREQ_SIZE = DATA + 0;
inline constexpr std::size_t OFF_MEM_COMPRESSION = DATA + 0;    // u16, 0
inline constexpr std::size_t OFF_MEM_BYTESPERROW = DATA + 2;    // u32
inline constexpr std::size_t OFF_MEM_COLUMNS = DATA + 6;        // u32
inline constexpr std::size_t OFF_MEM_ROWS = DATA + 10;          // u32 in this strip
inline constexpr std::size_t OFF_MEM_XOFFSET = DATA + 14;       // u32, 0
inline constexpr std::size_t OFF_MEM_YOFFSET = DATA + 18;       // u32 row of the strip's first row
inline constexpr std::size_t OFF_MEM_BYTESWRITTEN = DATA + 22;  // u32
inline constexpr std::size_t OFF_MEM_DATA = DATA + 26;
inline constexpr std::uint32_t MEM_ANSWER_HEAD_SIZE = DATA + 26;
// Compression of a strip whose rows travel encoded (below); a value of
// TWAIN's custom range, never handed to an application: the server side
// restores the rows and reports TWCP_NONE.
inline constexpr std::uint16_t MEM_COMPRESSION_ENCODED = 0x8001;

// ---------------------------------------------------------------- DAT_STATUS
inline constexpr std::size_t OFF_STATUS_CONDITION = DATA + 0;  // u16, of the previous operation
inline constexpr std::size_t OFF_STATUS_DATA = DATA + 2;       // u16, 0
inline constexpr std::uint32_t STATUS_ANSWER_SIZE = DATA + 4;

// ---------------------------------------------------------------- DAT_IMAGEINFO
inline constexpr std::size_t OFF_INFO_XRES = DATA + 0;              // u32 dpi
inline constexpr std::size_t OFF_INFO_YRES = DATA + 4;              // u32 dpi
inline constexpr std::size_t OFF_INFO_WIDTH = DATA + 8;             // u32 pixels
inline constexpr std::size_t OFF_INFO_LENGTH = DATA + 12;           // u32 pixels
inline constexpr std::size_t OFF_INFO_SAMPLES = DATA + 16;          // u16
inline constexpr std::size_t OFF_INFO_BITS_PER_SAMPLE = DATA + 18;  // u16
inline constexpr std::size_t OFF_INFO_BITS_PER_PIXEL = DATA + 20;   // u16
inline constexpr std::size_t OFF_INFO_PIXELTYPE = DATA + 22;        // u16
inline constexpr std::size_t OFF_INFO_PLANAR = DATA + 24;           // u16, 0
inline constexpr std::size_t OFF_INFO_COMPRESSION = DATA + 26;      // u16, 0
inline constexpr std::size_t OFF_INFO_PAGE = DATA + 28;             // u32, from 1
inline constexpr std::size_t OFF_INFO_SEED = DATA + 32;             // u32
inline constexpr std::uint32_t IMAGEINFO_ANSWER_SIZE = DATA + 36;

// ---------------------------------------------------------------- DAT_IMAGENATIVEXFER
// Answer: a 24-byte block, then the DIB (BITMAPINFOHEADER, palette for 8 bit,
// bottom-up rows padded to 4 bytes). The digest is the 64-bit FNV-1a of the
// DibSize bytes of the DIB.
inline constexpr std::size_t OFF_XFER_DIB_SIZE = DATA + 0;   // u32
inline constexpr std::size_t OFF_XFER_PAGE = DATA + 4;       // u32
inline constexpr std::size_t OFF_XFER_SEED = DATA + 8;       // u32
inline constexpr std::size_t OFF_XFER_ENCODING = DATA + 12;  // u16: 0 the DIB as it is, XFER_ENCODED
inline constexpr std::size_t OFF_XFER_RESERVED = DATA + 12;  // u32: the encoding and a u16 0
inline constexpr std::size_t OFF_XFER_DIGEST = DATA + 16;    // u64
inline constexpr std::size_t OFF_XFER_DIB = DATA + 24;
inline constexpr std::uint32_t XFER_ANSWER_HEAD_SIZE = DATA + 24;

// A native page streamed while it is read. The request asks for it with a
// u32 at 54: the most bytes of page data one message carries (0 or absent:
// the page in one answer, as above). The page then travels as PA_PAGE_DATA
// messages, each with the request's Subchannel, SeqNum and triplet, in
// order, and ends with an answer of XFER_ANSWER_HEAD_SIZE bytes whose
// Encoding is XFER_STREAMED and whose digest is the CRC-32 (zlib's) of the
// stream in its low 32 bits, 0 above: the stream is the DIB's head and
// palette, then its rows top row first (each padded as in the DIB). The
// receiver puts each row in its place of the bottom-up DIB.
inline constexpr std::size_t OFF_NATIVEREQ_CHUNK = DATA + 0;  // u32
inline constexpr std::uint16_t XFER_STREAMED = 2;             // in OFF_XFER_ENCODING of the closing answer
inline constexpr std::uint32_t PA_PAGE_DATA = 7;              // MessageType of a piece of a streamed page
inline constexpr std::size_t OFF_CHUNK_AT = DATA + 0;         // u32 bytes of the stream before this piece
inline constexpr std::size_t OFF_CHUNK_BYTES = DATA + 4;      // u32 bytes of the stream in this piece
inline constexpr std::size_t OFF_CHUNK_ENCODING = DATA + 8;   // u16: 0 as they are, XFER_ENCODED a record
inline constexpr std::size_t OFF_CHUNK_RESERVED = DATA + 10;  // u16, 0
inline constexpr std::size_t OFF_CHUNK_DATA = DATA + 12;
inline constexpr std::uint32_t CHUNK_HEAD_SIZE = DATA + 12;

// ---------------------------------------------------------------- encoded image data
// The image data of a transfer answer (the DIB of a native transfer, the rows
// of a strip) at the committed compression level: a record, then its pieces
// in order. A piece is stored as it is (stored == original) or as one zlib
// stream that inflates to exactly its original bytes.
inline constexpr std::uint16_t XFER_ENCODED = 1;  // in OFF_XFER_ENCODING and OFF_CHUNK_ENCODING
inline constexpr std::size_t ENC_ORIGINAL = 0;    // u32 bytes of the image data
inline constexpr std::size_t ENC_ENCODED = 4;     // u32 bytes of the pieces behind the record
inline constexpr std::size_t ENC_METHOD = 8;      // u16 ENC_METHOD_ZLIB
inline constexpr std::size_t ENC_LEVEL = 10;      // u16 the compression level, 1..3
inline constexpr std::size_t ENC_PIECES = 12;     // u32 pieces
inline constexpr std::uint32_t ENC_RECORD_SIZE = 16;
inline constexpr std::size_t ENC_PIECE_ORIGINAL = 0;  // u32
inline constexpr std::size_t ENC_PIECE_STORED = 4;    // u32 bytes behind the piece head
inline constexpr std::uint32_t ENC_PIECE_HEAD_SIZE = 8;
inline constexpr std::uint16_t ENC_METHOD_ZLIB = 1;

// ---------------------------------------------------------------- notification
// PA_NOTIFY, DG_CONTROL / DAT_NULL / MSG_XFERREADY.
inline constexpr std::size_t OFF_NOTIFY_SOURCE = DATA + 0;   // u32 source id
inline constexpr std::size_t OFF_NOTIFY_PENDING = DATA + 4;  // u32 pages ready
inline constexpr std::uint32_t NOTIFY_MESSAGE_SIZE = DATA + 8;

// ---------------------------------------------------------------- BITMAPINFOHEADER
inline constexpr std::size_t BIH_SIZE = 0;           // u32, 40
inline constexpr std::size_t BIH_WIDTH = 4;          // i32
inline constexpr std::size_t BIH_HEIGHT = 8;         // i32, positive: bottom-up
inline constexpr std::size_t BIH_PLANES = 12;        // u16, 1
inline constexpr std::size_t BIH_BITCOUNT = 14;      // u16
inline constexpr std::size_t BIH_COMPRESSION = 16;   // u32, 0 (BI_RGB)
inline constexpr std::size_t BIH_SIZEIMAGE = 20;     // u32
inline constexpr std::size_t BIH_XPELS = 24;         // i32 pixels per metre
inline constexpr std::size_t BIH_YPELS = 28;         // i32
inline constexpr std::size_t BIH_CLRUSED = 32;       // u32
inline constexpr std::size_t BIH_CLRIMPORTANT = 36;  // u32
inline constexpr std::uint32_t BIH_BYTES = 40;

// Bytes of a DIB row of width pixels, padded to 4.
inline std::uint32_t DibStride(std::uint32_t width, std::uint16_t bitsPerPixel) {
    return static_cast<std::uint32_t>((std::uint64_t{width} * bitsPerPixel + 31) / 32 * 4);
}
// Palette entries: 256 grays at 8 bits, black then white at 1 (so that 0
// stays black), none at 24.
inline std::uint32_t DibColours(std::uint16_t bitsPerPixel) {
    return bitsPerPixel == 8 ? 256u : bitsPerPixel == 1 ? 2u : 0u;
}
inline std::uint32_t DibHeadSize(std::uint16_t bitsPerPixel) { return BIH_BYTES + 4 * DibColours(bitsPerPixel); }
// Writes the BITMAPINFOHEADER and palette of a bottom-up DIB at out;
// answers the bytes written (DibHeadSize).
inline std::uint32_t WriteDibHead(std::uint8_t* out, std::uint32_t width, std::uint32_t height,
                                  std::uint16_t bitsPerPixel, std::uint32_t xDpi, std::uint32_t yDpi) {
    const std::uint32_t colours = DibColours(bitsPerPixel);
    StoreU32(out + BIH_SIZE, BIH_BYTES);
    StoreU32(out + BIH_WIDTH, width);
    StoreU32(out + BIH_HEIGHT, height);
    StoreU16(out + BIH_PLANES, 1);
    StoreU16(out + BIH_BITCOUNT, bitsPerPixel);
    StoreU32(out + BIH_COMPRESSION, 0);
    StoreU32(out + BIH_SIZEIMAGE, DibStride(width, bitsPerPixel) * height);
    StoreU32(out + BIH_XPELS, static_cast<std::uint32_t>((std::uint64_t{xDpi} * 10000 + 127) / 254));
    StoreU32(out + BIH_YPELS, static_cast<std::uint32_t>((std::uint64_t{yDpi} * 10000 + 127) / 254));
    StoreU32(out + BIH_CLRUSED, colours);
    StoreU32(out + BIH_CLRIMPORTANT, 0);
    std::uint8_t* p = out + BIH_BYTES;
    for (std::uint32_t i = 0; i < colours; ++i) {  // RGBQUAD: blue, green, red, reserved
        const std::uint8_t v = static_cast<std::uint8_t>(colours == 2 ? i * 255 : i);
        p[4 * i] = p[4 * i + 1] = p[4 * i + 2] = v;
        p[4 * i + 3] = 0;
    }
    return BIH_BYTES + 4 * colours;
}

// ---------------------------------------------------------------- helpers
inline std::uint16_t AnswerCondition(const std::uint8_t* m) { return LoadU16(m + OFF_CONDITION_CODE); }
inline std::uint16_t AnswerState(const std::uint8_t* m) { return LoadU16(m + OFF_STATE); }

// Filler of test answers and notifications longer than their content: the
// byte at message offset i. Not periodic at 256, so a lost or repeated piece
// of a long message shows.
inline std::uint8_t PadByte(std::uint64_t i) { return static_cast<std::uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)); }

// Writes a TWAIN header: head, triplet, return code, condition code, state.
inline void WriteTwainHeader(std::uint8_t* m, std::uint32_t length, std::uint32_t subchannel, std::uint32_t seqNum,
                             std::uint32_t type, std::uint32_t dg, std::uint32_t dat, std::uint32_t msg,
                             std::uint16_t rc, std::uint16_t cc, std::uint16_t state) {
    WritePayloadHead(m, length, subchannel, seqNum, type);
    StoreU32(m + OFF_DG, dg);
    StoreU32(m + OFF_DAT, dat);
    StoreU32(m + OFF_MSG, msg);
    StoreU16(m + OFF_RETURN_CODE, rc);
    StoreU16(m + OFF_CONDITION_CODE, cc);
    StoreU16(m + OFF_STATE, state);
    for (std::size_t i = 38; i < TWAIN_HEADER_SIZE; ++i) m[i] = 0;
}

}  // namespace orvan::twain
