// The static virtual channel client interface as remote-desktop clients
// offer it to a plug-in (the public cchannel.h): only what the plug-in and
// the tests' stand-in client use. FreeRDP's extended entry (VirtualChannelEntryEx)
// passes its own client context to VirtualChannelInitEx, which the classic
// interface lacks; both forms are declared.
#pragma once

#include <cstdint>

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
// Callbacks and entry points below must share one calling convention with the client. On 32-bit
// x86 Windows that is stdcall, where the called function removes its arguments from the stack, so
// a function type without this macro would leave the stack unbalanced after the call. On other
// targets it is empty and the default convention holds.
#define ORVAN_VCAPI __attribute__((stdcall))
#else
#define ORVAN_VCAPI
#endif

namespace orvan::rdp {

// Leaves out the terminating zero: ChannelDef adds one byte for it, and the assertion on
// CHANNEL_NAME counts it too.
inline constexpr unsigned CHANNEL_NAME_LEN = 7;
inline constexpr std::uint32_t CHANNEL_CHUNK_LENGTH = 1600;  // what clients cut writes into by default

// The values are fixed by the public interface. Events 0 to 4 go to the init callback and concern
// the connection as a whole; 10 to 12 go to the open callback and concern one open channel.
enum : std::uint32_t {
    CHANNEL_EVENT_INITIALIZED = 0,
    CHANNEL_EVENT_CONNECTED = 1,
    CHANNEL_EVENT_V1_CONNECTED = 2,
    CHANNEL_EVENT_DISCONNECTED = 3,
    CHANNEL_EVENT_TERMINATED = 4,
    CHANNEL_EVENT_DATA_RECEIVED = 10,
    CHANNEL_EVENT_WRITE_COMPLETE = 11,
    CHANNEL_EVENT_WRITE_CANCELLED = 12,
};

// Bits of dataFlags in a data-received event. MIDDLE is zero, so it can't be tested with a bitwise
// and: a middle chunk is one with neither FIRST nor LAST. A message of 4000 bytes cut at 1600
// comes as 1600 with FIRST, 1600 with no flag and 800 with LAST, each announcing 4000 as its
// total; one that fits a single chunk has both bits, which is ONLY.
enum : std::uint32_t {
    CHANNEL_FLAG_FIRST = 0x01,
    CHANNEL_FLAG_LAST = 0x02,
    CHANNEL_FLAG_ONLY = 0x03,
    CHANNEL_FLAG_MIDDLE = 0,
};

// What the four entry points return. Zero alone is success, so callers compare with CHANNEL_RC_OK
// and need the other values only for telling the reason.
enum : std::uint32_t {
    CHANNEL_RC_OK = 0,
    CHANNEL_RC_NOT_CONNECTED = 4,
    CHANNEL_RC_BAD_CHANNEL_HANDLE = 7,
    CHANNEL_RC_BAD_INIT_HANDLE = 9,
    CHANNEL_RC_NOT_OPEN = 10,
    CHANNEL_RC_NO_MEMORY = 12,
    CHANNEL_RC_UNKNOWN_CHANNEL_NAME = 13,
    CHANNEL_RC_NULL_DATA = 16,
    CHANNEL_RC_ZERO_LENGTH = 17,
};

// Single high bits, to be combined with a bitwise or in ChannelDef::options.
inline constexpr std::uint32_t CHANNEL_OPTION_INITIALIZED = 0x80000000;
inline constexpr std::uint32_t CHANNEL_OPTION_ENCRYPT_RDP = 0x40000000;
inline constexpr std::uint32_t VIRTUAL_CHANNEL_VERSION_WIN2000 = 1;

// Read by the client in its own layout, so neither the order nor the size of the fields may
// change: 8 bytes of name with its zero, then 4 of options, 12 in all without padding.
struct ChannelDef {
    char name[CHANNEL_NAME_LEN + 1];
    std::uint32_t options;
};
static_assert(sizeof(ChannelDef) == 12);

using ChannelInitEventProc = void(ORVAN_VCAPI*)(void* initHandle, std::uint32_t event, void* data,
                                                std::uint32_t dataLength);
using ChannelInitEventExProc = void(ORVAN_VCAPI*)(void* userParam, void* initHandle, std::uint32_t event, void* data,
                                                  std::uint32_t dataLength);
using ChannelOpenEventProc = void(ORVAN_VCAPI*)(std::uint32_t openHandle, std::uint32_t event, void* data,
                                                std::uint32_t dataLength, std::uint32_t totalLength,
                                                std::uint32_t dataFlags);
using ChannelOpenEventExProc = void(ORVAN_VCAPI*)(void* userParam, std::uint32_t openHandle, std::uint32_t event,
                                                  void* data, std::uint32_t dataLength, std::uint32_t totalLength,
                                                  std::uint32_t dataFlags);

using VirtualChannelInitProc = std::uint32_t(ORVAN_VCAPI*)(void** initHandle, ChannelDef* channels,
                                                           std::int32_t channelCount, std::uint32_t version,
                                                           ChannelInitEventProc initEvent);
using VirtualChannelOpenProc = std::uint32_t(ORVAN_VCAPI*)(void* initHandle, std::uint32_t* openHandle,
                                                           char* channelName, ChannelOpenEventProc openEvent);
using VirtualChannelCloseProc = std::uint32_t(ORVAN_VCAPI*)(std::uint32_t openHandle);
using VirtualChannelWriteProc = std::uint32_t(ORVAN_VCAPI*)(std::uint32_t openHandle, void* data,
                                                            std::uint32_t dataLength, void* userData);

using VirtualChannelInitExProc = std::uint32_t(ORVAN_VCAPI*)(void* userParam, void* clientContext, void* initHandle,
                                                             ChannelDef* channels, std::int32_t channelCount,
                                                             std::uint32_t version, ChannelInitEventExProc initEvent);
using VirtualChannelOpenExProc = std::uint32_t(ORVAN_VCAPI*)(void* initHandle, std::uint32_t* openHandle,
                                                             char* channelName, ChannelOpenEventExProc openEvent);
using VirtualChannelCloseExProc = std::uint32_t(ORVAN_VCAPI*)(void* initHandle, std::uint32_t openHandle);
using VirtualChannelWriteExProc = std::uint32_t(ORVAN_VCAPI*)(void* initHandle, std::uint32_t openHandle, void* data,
                                                              std::uint32_t dataLength, void* userData);

// The record a client hands to the classic entry. The order of the pointers is part of the binary
// interface. Its functions carry no user pointer, so a callback can only be traced to its owner by
// the handle it is given.
struct ChannelEntryPoints {
    std::uint32_t cbSize;
    std::uint32_t protocolVersion;
    VirtualChannelInitProc pVirtualChannelInit;
    VirtualChannelOpenProc pVirtualChannelOpen;
    VirtualChannelCloseProc pVirtualChannelClose;
    VirtualChannelWriteProc pVirtualChannelWrite;
};

// Laid out like the classic record, but the functions differ in their parameters: open, close and
// write also take the init handle, and the callbacks get back the userParam given at init. A
// pointer from one record must never be called through the other's type.
struct ChannelEntryPointsEx {
    std::uint32_t cbSize;
    std::uint32_t protocolVersion;
    VirtualChannelInitExProc pVirtualChannelInitEx;
    VirtualChannelOpenExProc pVirtualChannelOpenEx;
    VirtualChannelCloseExProc pVirtualChannelCloseEx;
    VirtualChannelWriteExProc pVirtualChannelWriteEx;
};

// FreeRDP's larger entry-point records begin with the records above and then
// carry, after a magic number, its arguments and its client context.
inline constexpr std::uint32_t FREERDP_CHANNEL_MAGIC_NUMBER = 0x46524450;
// base has to stay first, since the client passes a pointer to it and the rest is reached by
// casting that pointer. The fields after base exist only in a record of this larger form, so its
// size and MagicNumber are to be checked before they are read.
struct FreeRdpEntryPointsEx {
    ChannelEntryPointsEx base;
    std::uint32_t MagicNumber;
    void* pExtendedData;  // the /vc: arguments (ADDIN_ARGV)
    void* pInterface;
    void* context;  // the client's rdpContext, passed back to VirtualChannelInitEx
};
struct FreeRdpEntryPoints {
    ChannelEntryPoints base;
    std::uint32_t MagicNumber;
    void* pExtendedData;
    void* pInterface;
    void* context;
};
// FreeRDP's ADDIN_ARGV.
struct AddinArgv {
    std::int32_t argc;
    char** argv;
};

using VirtualChannelEntryProc = std::int32_t(ORVAN_VCAPI*)(ChannelEntryPoints* entryPoints);
using VirtualChannelEntryExProc = std::int32_t(ORVAN_VCAPI*)(ChannelEntryPointsEx* entryPoints, void* initHandle);

// The channel the driver speaks on.
inline constexpr char CHANNEL_NAME[] = "QELTWN ";
// The trailing space counts: six letters, the space and the terminating zero make 8 bytes. Without
// the space the build stops here.
static_assert(sizeof(CHANNEL_NAME) == CHANNEL_NAME_LEN + 1);

}  // namespace orvan::rdp
