// The TWAIN records and values that an application hands a source manager
// in memory, written from the TWAIN standard: 2-byte packing, handles and
// pointers of the process's width. The layout is what 32-bit Windows
// source managers and sources expect; the sizes are asserted there.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// On 32-bit Windows the callee pops the arguments under this convention, so a function or pointer
// declared without it would leave the stack wrong after a call.
#define ORVAN_TWAIN_CALL __stdcall
#else
#define ORVAN_TWAIN_CALL
#endif

namespace orvan::dsm {

using TW_INT8 = std::int8_t;
using TW_INT16 = std::int16_t;
using TW_INT32 = std::int32_t;
using TW_UINT8 = std::uint8_t;
using TW_UINT16 = std::uint16_t;
using TW_UINT32 = std::uint32_t;
using TW_BOOL = std::uint16_t;
using TW_HANDLE = void*;
using TW_MEMREF = void*;

#pragma pack(push, 2)

// A signed 16.16 number, Whole + Frac / 65536. Frac only ever adds: 300.5 is Whole 300, Frac
// 32768, while -0.5 is Whole -1, Frac 32768.
struct TW_FIX32 {
    TW_INT16 Whole;
    TW_UINT16 Frac;
};

using TW_STR32 = char[34];
using TW_STR64 = char[66];
using TW_STR128 = char[130];
using TW_STR255 = char[256];

struct TW_FRAME {
    TW_FIX32 Left, Top, Right, Bottom;
};

struct TW_VERSION {
    TW_UINT16 MajorNum;
    TW_UINT16 MinorNum;
    TW_UINT16 Language;
    TW_UINT16 Country;
    TW_STR32 Info;
};

// With 2-byte packing SupportedGroups sits at offset 50, straight after the protocol numbers;
// natural alignment would move it to 52 and shift all three names.
struct TW_IDENTITY {
    TW_UINT32 Id;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor;
    TW_UINT16 ProtocolMinor;
    TW_UINT32 SupportedGroups;
    TW_STR32 Manufacturer;
    TW_STR32 ProductFamily;
    TW_STR32 ProductName;
};

// ConType, a TWON_ value, tells which container struct lies behind hContainer. That is a handle,
// to be locked for a pointer before it is read.
struct TW_CAPABILITY {
    TW_UINT16 Cap;
    TW_UINT16 ConType;
    TW_HANDLE hContainer;
};

// Item has room for 4 bytes only. A frame (16 bytes) or a string (34 and up) runs on past the
// struct, so such a container's block must be larger than sizeof.
struct TW_ONEVALUE {
    TW_UINT16 ItemType;
    TW_UINT32 Item;
};

// ItemList marks where the packed items start; the block is offsetof(ItemList) + NumItems *
// ItemSize(ItemType) bytes. Three TWTY_UINT16 items take 14 + 3 * 2 = 20. sizeof is 16 because of
// tail padding, so it is the wrong base. The two indexes are zero-based positions in the list, not
// values.
struct TW_ENUMERATION {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT32 CurrentIndex;
    TW_UINT32 DefaultIndex;
    TW_UINT8 ItemList[1];
};

// The five values are 32-bit slots whatever ItemType is; for TWTY_FIX32 a slot holds the bits of a
// TW_FIX32, not an integer.
struct TW_RANGE {
    TW_UINT16 ItemType;
    TW_UINT32 MinValue;
    TW_UINT32 MaxValue;
    TW_UINT32 StepSize;
    TW_UINT32 DefaultValue;
    TW_UINT32 CurrentValue;
};

// Sized like TW_ENUMERATION, but the items start at offset 6.
struct TW_ARRAY {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT8 ItemList[1];
};

struct TW_USERINTERFACE {
    TW_BOOL ShowUI;
    TW_BOOL ModalUI;
    TW_HANDLE hParent;
};

struct TW_EVENT {
    TW_MEMREF pEvent;
    TW_UINT16 TWMessage;
};

struct TW_STATUS {
    TW_UINT16 ConditionCode;
    TW_UINT16 Data;
};

struct TW_PENDINGXFERS {
    TW_UINT16 Count;
    TW_UINT32 EOJ;
};

struct TW_IMAGEINFO {
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    TW_INT32 ImageWidth;
    TW_INT32 ImageLength;
    TW_INT16 SamplesPerPixel;
    TW_INT16 BitsPerSample[8];
    TW_INT16 BitsPerPixel;
    TW_BOOL Planar;
    TW_INT16 PixelType;
    TW_UINT16 Compression;
};

struct TW_IMAGELAYOUT {
    TW_FRAME Frame;
    TW_UINT32 DocumentNumber;
    TW_UINT32 PageNumber;
    TW_UINT32 FrameNumber;
};

struct TW_SETUPMEMXFER {
    TW_UINT32 MinBufSize;
    TW_UINT32 MaxBufSize;
    TW_UINT32 Preferred;
};

// Flags decides how TheMem is read: with TWMF_POINTER it is a plain address, otherwise a handle.
// An application passing its own buffer sets TWMF_APPOWNS | TWMF_POINTER, 0x9.
struct TW_MEMORY {
    TW_UINT32 Flags;
    TW_UINT32 Length;
    TW_MEMREF TheMem;
};

struct TW_IMAGEMEMXFER {
    TW_UINT16 Compression;
    TW_UINT32 BytesPerRow;
    TW_UINT32 Columns;
    TW_UINT32 Rows;
    TW_UINT32 XOffset;
    TW_UINT32 YOffset;
    TW_UINT32 BytesWritten;
    TW_MEMORY Memory;
};

using DSMENTRYPROC = TW_UINT16(ORVAN_TWAIN_CALL*)(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                                                  TW_UINT16 msg, TW_MEMREF data);
using DSM_MEMALLOCATE = TW_HANDLE(ORVAN_TWAIN_CALL*)(TW_UINT32 size);
using DSM_MEMFREE = void(ORVAN_TWAIN_CALL*)(TW_HANDLE handle);
using DSM_MEMLOCK = TW_MEMREF(ORVAN_TWAIN_CALL*)(TW_HANDLE handle);
using DSM_MEMUNLOCK = void(ORVAN_TWAIN_CALL*)(TW_HANDLE handle);

// Size is the byte count of the whole struct: 4 + 5 * 4 = 24 with 32-bit pointers, 4 + 5 * 8 = 44
// with 64-bit ones, as packing adds no gap after Size.
struct TW_ENTRYPOINT {
    TW_UINT32 Size;
    DSMENTRYPROC DSM_Entry;
    DSM_MEMALLOCATE DSM_MemAllocate;
    DSM_MEMFREE DSM_MemFree;
    DSM_MEMLOCK DSM_MemLock;
    DSM_MEMUNLOCK DSM_MemUnlock;
};

// RefCon stays 32 bits wide in every build, so it cannot carry a pointer in a 64-bit process.
struct TW_CALLBACK {
    TW_MEMREF CallBackProc;
    TW_UINT32 RefCon;
    TW_INT16 Message;
};

#pragma pack(pop)

#if defined(_WIN32) && !defined(_WIN64)
// Checked for 32-bit only, since structs with handles or pointers grow in a 64-bit build. Here: Id
// 4, Version 42, protocol 4, groups 4, and three names of 34 make 156.
static_assert(sizeof(TW_IDENTITY) == 156);
static_assert(offsetof(TW_IDENTITY, ProtocolMajor) == 46);
static_assert(offsetof(TW_IDENTITY, ProductName) == 122);
static_assert(sizeof(TW_CAPABILITY) == 8);
static_assert(sizeof(TW_ONEVALUE) == 6);
static_assert(offsetof(TW_ENUMERATION, ItemList) == 14);
static_assert(sizeof(TW_RANGE) == 22);
static_assert(offsetof(TW_ARRAY, ItemList) == 6);
static_assert(sizeof(TW_USERINTERFACE) == 8);
static_assert(sizeof(TW_EVENT) == 6);
static_assert(sizeof(TW_PENDINGXFERS) == 6);
static_assert(sizeof(TW_IMAGEINFO) == 42);
static_assert(sizeof(TW_IMAGELAYOUT) == 28);
// Seven fields before Memory take 2 + 6 * 4 = 26 bytes, and Memory adds 12.
static_assert(sizeof(TW_IMAGEMEMXFER) == 38);
static_assert(sizeof(TW_ENTRYPOINT) == 24);
static_assert(sizeof(TW_CALLBACK) == 10);
#endif

// ---------------------------------------------------------------- values
enum : TW_UINT32 { DG_CONTROL = 1, DG_IMAGE = 2 };
// These bits share TW_IDENTITY::SupportedGroups with the DG_ bits: a version 2 application that
// uses control and image data gives 0x20000003.
enum : TW_UINT32 { DF_DSM2 = 0x10000000, DF_APP2 = 0x20000000, DF_DS2 = 0x40000000 };

enum : TW_UINT16 {
    DAT_NULL = 0x0000,
    DAT_CAPABILITY = 0x0001,
    DAT_EVENT = 0x0002,
    DAT_IDENTITY = 0x0003,
    DAT_PARENT = 0x0004,
    DAT_PENDINGXFERS = 0x0005,
    DAT_SETUPMEMXFER = 0x0006,
    DAT_STATUS = 0x0008,
    DAT_USERINTERFACE = 0x0009,
    DAT_CALLBACK = 0x0010,
    DAT_IMAGEINFO = 0x0101,
    DAT_IMAGELAYOUT = 0x0102,
    DAT_IMAGEMEMXFER = 0x0103,
    DAT_IMAGENATIVEXFER = 0x0104,
    DAT_ENTRYPOINT = 0x0403,
};

enum : TW_UINT16 {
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

// Non-zero is not always failure: TWRC_DSEVENT and TWRC_NOTDSEVENT answer MSG_PROCESSEVENT, and
// TWRC_ENDOFLIST ends a MSG_GETFIRST, MSG_GETNEXT walk.
enum : TW_UINT16 {
    TWRC_SUCCESS = 0,
    TWRC_FAILURE = 1,
    TWRC_CHECKSTATUS = 2,
    TWRC_CANCEL = 3,
    TWRC_DSEVENT = 4,
    TWRC_NOTDSEVENT = 5,
    TWRC_XFERDONE = 6,
    TWRC_ENDOFLIST = 7,
};

enum : TW_UINT16 {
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
};

enum : TW_UINT16 {
    TWTY_INT8 = 0x0000,
    TWTY_INT16 = 0x0001,
    TWTY_INT32 = 0x0002,
    TWTY_UINT8 = 0x0003,
    TWTY_UINT16 = 0x0004,
    TWTY_UINT32 = 0x0005,
    TWTY_BOOL = 0x0006,
    TWTY_FIX32 = 0x0007,
    TWTY_FRAME = 0x0008,
    TWTY_STR32 = 0x0009,
    TWTY_STR64 = 0x000a,
    TWTY_STR128 = 0x000b,
    TWTY_STR255 = 0x000c,
};

enum : TW_UINT16 { TWON_ARRAY = 3, TWON_ENUMERATION = 4, TWON_ONEVALUE = 5, TWON_RANGE = 6, TWON_DONTCARE16 = 0xffff };
enum : TW_UINT32 { TWMF_APPOWNS = 0x1, TWMF_POINTER = 0x8 };
enum : TW_UINT16 { TWSX_NATIVE = 0, TWSX_MEMORY = 2 };
enum : TW_UINT16 { TWPT_BW = 0, TWPT_GRAY = 1, TWPT_RGB = 2 };
enum : TW_UINT16 { TWLG_ENGLISH = 2, TWCY_USA = 1 };

enum : TW_UINT16 {
    CAP_XFERCOUNT = 0x0001,
    ICAP_COMPRESSION = 0x0100,
    ICAP_PIXELTYPE = 0x0101,
    ICAP_XFERMECH = 0x0103,
    CAP_FEEDERENABLED = 0x1002,
    CAP_SUPPORTEDCAPS = 0x1005,
    ICAP_XRESOLUTION = 0x1118,
    ICAP_YRESOLUTION = 0x1119,
    ICAP_BITDEPTH = 0x112b,
};

// Bytes of one item of a capability container; 0 for a type we do not know.
inline std::uint32_t ItemSize(TW_UINT16 itemType) {
    switch (itemType) {
    case TWTY_INT8:
    case TWTY_UINT8: return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    // TW_BOOL is a 16-bit integer, not the one-byte C++ bool.
    case TWTY_BOOL: return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32: return 4;
    // Four TW_FIX32 edges of 4 bytes each.
    case TWTY_FRAME: return 16;
    // 32 characters and a terminator make 33, rounded up to an even 34; TW_STR64 and TW_STR128
    // follow the same pattern.
    case TWTY_STR32: return 34;
    case TWTY_STR64: return 66;
    case TWTY_STR128: return 130;
    case TWTY_STR255: return 256;
    // Test for 0 before multiplying by it: the product would be an empty list whatever NumItems
    // says.
    default: return 0;
    }
}

}  // namespace orvan::dsm
