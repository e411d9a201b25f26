// The TWAIN records and values that an application hands a source manager
// in memory, written from the TWAIN standard: 2-byte packing, handles and
// pointers of the process's width. The layout is what 32-bit Windows
// source managers and sources expect; the sizes are asserted there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twain_values.h"

#if defined(_WIN32)
// On 32-bit x86 the callee pops the arguments under this convention, so every function pointer
// type below must carry it; a mismatch would leave the stack pointer wrong after a call.
#define ORVAN_TWAIN_CALL __stdcall
#else
#define ORVAN_TWAIN_CALL
#endif

namespace orvan::twain {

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

// The value is Whole + Frac / 65536 with Frac always added, so a negative fraction rounds Whole
// down: -0.5 is Whole -1, Frac 0x8000.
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

// The 2-byte packing shows here: Id (4) and Version (42) put ProtocolMajor at 46 and
// SupportedGroups at 50, where natural alignment would move it to 52 and shift each name after it.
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

// ConType tells which container struct the block behind hContainer holds; lock the handle before
// reading it.
struct TW_CAPABILITY {
    TW_UINT16 Cap;
    TW_UINT16 ConType;
    TW_HANDLE hContainer;
};

struct TW_ONEVALUE {
    TW_UINT16 ItemType;
    TW_UINT32 Item;
};

struct TW_ENUMERATION {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    // Current and default are zero-based positions in ItemList, not item values.
    TW_UINT32 CurrentIndex;
    TW_UINT32 DefaultIndex;
    // Declared with one element but runs on for NumItems items, so size a block from this member's
    // offset, not from sizeof: three 2-byte items need 14 + 3 * 2 = 20 bytes.
    TW_UINT8 ItemList[1];
};

// Each value fills a 32-bit field even when ItemType is narrower, which keeps the record at 2 + 5
// * 4 = 22 bytes.
struct TW_RANGE {
    TW_UINT16 ItemType;
    TW_UINT32 MinValue;
    TW_UINT32 MaxValue;
    TW_UINT32 StepSize;
    TW_UINT32 DefaultValue;
    TW_UINT32 CurrentValue;
};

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
    // All eight entries are present whatever SamplesPerPixel says; they take 16 of the record's 42
    // bytes.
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

struct TW_MEMORY {
    TW_UINT32 Flags;
    // Capacity of the buffer; the bytes a strip really fills are in BytesWritten of
    // TW_IMAGEMEMXFER.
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

// Size depends on the pointer width: 4 + 5 * 4 = 24 bytes in a 32-bit process, 4 + 5 * 8 = 44 in a
// 64-bit one.
struct TW_ENTRYPOINT {
    TW_UINT32 Size;
    DSMENTRYPROC DSM_Entry;
    DSM_MEMALLOCATE DSM_MemAllocate;
    DSM_MEMFREE DSM_MemFree;
    DSM_MEMLOCK DSM_MemLock;
    DSM_MEMUNLOCK DSM_MemUnlock;
};

struct TW_CALLBACK {
    TW_MEMREF CallBackProc;
    // Stays 32 bits wide in a 64-bit process, so a pointer does not fit there.
    TW_UINT32 RefCon;
    TW_INT16 Message;
};

#pragma pack(pop)

#if defined(_WIN32) && !defined(_WIN64)
// These numbers hold only with 4-byte pointers: TW_CAPABILITY is 2 + 2 + 4 = 8 here but 12 with
// 8-byte handles.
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
static_assert(sizeof(TW_IMAGEMEMXFER) == 38);
static_assert(sizeof(TW_ENTRYPOINT) == 24);
static_assert(sizeof(TW_CALLBACK) == 10);
#endif

}  // namespace orvan::twain
