// Records exchanged between the host engine and the driver. A host program
// may include this header on its own: it needs nothing else of the driver.
//
// Every record is packed and little-endian. On 32-bit builds the layout is
// exactly the wire layout of the host interface, offsets asserted below. On
// 64-bit builds every address field is 8 bytes wide and the fields behind it
// move accordingly; unnamed host bytes keep their width (docs/host-records.md).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__) || defined(_M_IX86)
#define ORVAN_CDECL __attribute__((cdecl))
#define ORVAN_ADDR32 1
#else
#define ORVAN_CDECL
#define ORVAN_ADDR32 0
#endif

namespace orvan {

// Status codes shared with the host engine.
enum : std::int32_t {
    HOST_STATUS_OK = 0,
    HOST_STATUS_NOTHING_QUEUED = 21,
    HOST_STATUS_WRITE_DEFERRED = 30,
    HOST_STATUS_BUFFER_TOO_SMALL = 1004,
    HOST_STATUS_NO_PROCEDURES = 1011,
    HOST_STATUS_WRITE_REFUSED = 1016,
    HOST_STATUS_BAD_INFO_REQUEST = 1043,
};

// Information classes.
enum : std::uint32_t {
    INFO_CLASS_MODULE = 0,                 // DriverQueryInformation
    INFO_CLASS_VIRTUAL_CHANNEL_NAME = 33,  // host query: channel number by name
    INFO_CLASS_VIRTUAL_CHANNEL_HOOK = 10,  // host set: register the arrival hook
    INFO_CLASS_CHANNEL_FLAGS = 69,         // host set
    INFO_CLASS_HOST_86 = 86,               // host query
    INFO_CLASS_WINDOW = 66,                // host query: window-handle translation
    INFO_CLASS_ACCESS_LEVEL = 21,          // DriverQueryInformation
    INFO_CLASS_ACCESS_DECISION = 22,       // DriverSetInformation
};

// Host procedure numbers in the HostObject's array.
enum : unsigned { HOST_PROC_QUERY_INFO = 6, HOST_PROC_SET_INFO = 7 };

// The code passed to the access-request callback.
inline constexpr std::uint32_t ACCESS_REQUEST_CODE = 67;
// Slot of the "QELSRCC" table that maps a server window to a local one.
inline constexpr unsigned SRCC_SLOT_FIND_WINDOW = 41;

#pragma pack(push, 1)

struct DriverContext;
struct LinkRecord;

// One segment of a packet handed to VirtualWrite.
struct Segment {
    std::uint32_t ByteCount;
    const std::uint8_t* Data;
};

using LoadProc = std::int32_t(ORVAN_CDECL*)(LinkRecord* link);
using UnloadProc = std::int32_t(ORVAN_CDECL*)(std::uint32_t ignored, LinkRecord* link);
using DriverProc = std::int32_t(ORVAN_CDECL*)(DriverContext* ctx, void* request, std::uint16_t* size);
using ArrivalHookProc = void(ORVAN_CDECL*)(void* context, std::uint32_t ignored, const std::uint8_t* packet,
                                           std::uint16_t length);
using VirtualWriteProc = std::int32_t(ORVAN_CDECL*)(void* writeContext, std::uint32_t channel, const Segment* segments,
                                                    std::uint32_t count, std::uint32_t more);
using AccessRequestProc = std::int32_t(ORVAN_CDECL*)(std::uint32_t context, std::uint32_t code);
using GetLibraryTableProc = std::int32_t(ORVAN_CDECL*)(const char* name, std::uint32_t zero, void** table);
using FindWindowProc = std::int32_t(ORVAN_CDECL*)(std::uint32_t window, void** record);

// The eight slots handed to the host by Load.
struct ProcedureTable {
    LoadProc Load;
    UnloadProc Unload;
    DriverProc DriverOpen;
    DriverProc DriverClose;
    DriverProc DriverInfo;
    DriverProc DriverPoll;
    DriverProc DriverQueryInformation;
    DriverProc DriverSetInformation;
};

struct LibraryDirectory {
    void* Entry0;
    void* Entry1;
    GetLibraryTableProc GetLibraryTable;
};

struct HostRequest;
using HostInfoProc = std::int32_t(ORVAN_CDECL*)(void* handle, HostRequest* request, std::uint16_t* size);

struct HostObject {
    std::uint8_t Reserved0[8];
    HostInfoProc* Procedures;  // at least 8 entries; 6 queries, 7 sets
    void* Handle;
};

struct HostRequest {
    std::uint32_t Class;
    void* Buffer;
    std::uint16_t BufferLength;
    std::uint8_t Reserved[2];
};

struct LinkRecord {
    std::uint8_t Reserved0[4];
    std::uint16_t ProcedureCount;
    std::uint8_t Reserved6[2];
    ProcedureTable* Procedures;
    void* DriverArea;  // 16 bytes of the driver's own
    std::uint8_t Reserved16[20];
    LibraryDirectory* Library;
};

struct DriverContext {
    std::uint32_t ChannelMask;
    HostObject* Host;
    std::uint32_t ModuleValue;  // reported by query class 0
    std::uint32_t Reserved;
};

struct OpenParams {
    std::uint8_t Reserved0[4];
    HostObject* Host;
    std::uint32_t ChannelMask;
    std::uint8_t Reserved12[4];
    AccessRequestProc AccessRequestCallback;
    std::uint32_t AccessRequestContext;
};

struct InfoRequest {
    std::uint8_t* Buffer;
    std::uint16_t Length;
    std::uint8_t Reserved[2];
};

inline constexpr std::uint16_t MODULE_INFO_SIZE = 48;
inline constexpr std::uint32_t MODULE_QUERY_SIZE = 292;

struct ModuleInfo {
    std::uint16_t Size;  // 48
    std::uint8_t Reserved2;
    std::uint8_t Byte3;  // 3
    std::uint8_t Byte4;  // 0
    std::uint8_t Byte5;  // 3
    std::uint8_t Reserved6[13];
    char Name[9];  // "ORVAN"
    std::uint8_t Reserved28[8];
    std::uint32_t ChannelMask;
    std::uint8_t Byte40;  // 0
    std::uint8_t Byte41;  // 0
    std::uint8_t Reserved42[6];
};

struct QueryRequest {
    std::uint32_t Class;
    void* Buffer;
    std::uint32_t BufferLength;
    std::uint32_t BytesReturned;
};

struct SetRequest {
    std::uint32_t Class;
    void* Buffer;
    std::uint32_t BufferLength;
};

// Class 33 buffer: the driver names its channel, the host answers its number.
struct ChannelNameQuery {
    const char* Name;
    std::uint16_t Channel;
    std::uint8_t Reserved[2];
};

// Class 10 buffer: the driver registers its arrival hook, the host answers
// how to write.
struct ChannelHookSet {
    std::uint16_t Channel;
    std::uint8_t Reserved2[2];
    DriverContext* Context;
    ArrivalHookProc ArrivalHook;
    void* WriteContext;
    std::uint8_t Reserved16[16];
    std::uint32_t LargestPacket;
    VirtualWriteProc VirtualWrite;
};

// Class 69 buffer.
struct ChannelFlagsSet {
    std::uint32_t Channel;
    std::uint8_t Flag;  // 1
    std::uint8_t Reserved[3];
};

// Class 86 buffer.
struct Host86Query {
    std::uint16_t First;  // 0
    std::uint8_t Reserved[18];
};

// Class 66 buffer: how the host maps server windows to local ones.
struct WindowQuery {
    const std::uint32_t* WindowAddress;  // read when Switch is 0
    std::uint32_t Switch;
    std::uint8_t Reserved[36];
};

// What slot 41 of "QELSRCC" points at.
struct WindowRecord {
    std::uint32_t Reserved0;
    std::uint32_t LocalWindow;
};

#pragma pack(pop)

#define ORVAN_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

// Fields at fixed offsets whatever the address width.
ORVAN_AT(LinkRecord, ProcedureCount, 4);
ORVAN_AT(LinkRecord, Procedures, 8);
ORVAN_AT(DriverContext, Host, 4);
ORVAN_AT(OpenParams, Host, 4);
ORVAN_AT(QueryRequest, Buffer, 4);
ORVAN_AT(SetRequest, Buffer, 4);
ORVAN_AT(ModuleInfo, Byte3, 3);
ORVAN_AT(ModuleInfo, Byte5, 5);
ORVAN_AT(ModuleInfo, Name, 19);
ORVAN_AT(ModuleInfo, ChannelMask, 36);
ORVAN_AT(ModuleInfo, Byte40, 40);
ORVAN_AT(ModuleInfo, Byte41, 41);
static_assert(sizeof(ModuleInfo) == 48);
ORVAN_AT(ChannelHookSet, Context, 4);
ORVAN_AT(ChannelFlagsSet, Flag, 4);
static_assert(sizeof(ChannelFlagsSet) == 8);
static_assert(sizeof(Host86Query) == 20);
ORVAN_AT(WindowRecord, LocalWindow, 4);

#if ORVAN_ADDR32
static_assert(sizeof(Segment) == 8);
static_assert(sizeof(ProcedureTable) == 32);
ORVAN_AT(LibraryDirectory, GetLibraryTable, 8);
ORVAN_AT(HostObject, Procedures, 8);
ORVAN_AT(HostObject, Handle, 12);
ORVAN_AT(HostRequest, Buffer, 4);
ORVAN_AT(HostRequest, BufferLength, 8);
static_assert(sizeof(HostRequest) == 12);
ORVAN_AT(LinkRecord, DriverArea, 12);
ORVAN_AT(LinkRecord, Library, 36);
static_assert(sizeof(LinkRecord) == 40);
ORVAN_AT(DriverContext, ModuleValue, 8);
ORVAN_AT(DriverContext, Reserved, 12);
static_assert(sizeof(DriverContext) == 16);
ORVAN_AT(OpenParams, ChannelMask, 8);
ORVAN_AT(OpenParams, AccessRequestCallback, 16);
ORVAN_AT(OpenParams, AccessRequestContext, 20);
static_assert(sizeof(OpenParams) == 24);
ORVAN_AT(InfoRequest, Length, 4);
static_assert(sizeof(InfoRequest) == 8);
ORVAN_AT(QueryRequest, BufferLength, 8);
ORVAN_AT(QueryRequest, BytesReturned, 12);
static_assert(sizeof(QueryRequest) == 16);
ORVAN_AT(SetRequest, BufferLength, 8);
static_assert(sizeof(SetRequest) == 12);
ORVAN_AT(ChannelNameQuery, Channel, 4);
static_assert(sizeof(ChannelNameQuery) == 8);
ORVAN_AT(ChannelHookSet, ArrivalHook, 8);
ORVAN_AT(ChannelHookSet, WriteContext, 12);
ORVAN_AT(ChannelHookSet, LargestPacket, 32);
ORVAN_AT(ChannelHookSet, VirtualWrite, 36);
static_assert(sizeof(ChannelHookSet) == 40);
ORVAN_AT(WindowQuery, Switch, 4);
static_assert(sizeof(WindowQuery) == 44);
#endif

}  // namespace orvan
