// One reader and one writer per TWAIN structure, between its wire form (the
// TWAIN data of docs/proxy-twain-data.md, offsets of protocol/twain_data.h)
// and TWAIN's own in-memory record (twain_types.h). Readers take a whole
// received message and read every field through WireReader; writers give
// the TWAIN data that follows the 54-byte header of a message. Nothing
// throws; a reader that fails leaves its output as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dib_length.h"
#include "handle_memory.h"
#include "twain_caps.h"
#include "twain_types.h"

namespace orvan::twain {

using Data = std::vector<std::uint8_t>;

// Why a record was not taken.
enum class RecordError {
    None,
    Short,           // the message ends before a field the record needs
    BadValue,        // a count, index, size or type out of its range
    TooLarge,        // more than the bound that a receiver holds
    NoMemory,        // the handle allocator refused
    BufferTooSmall,  // an application's buffer holds less than the data
};
const char* RecordErrorText(RecordError e);

// ---------------------------------------------------------------- TW_FIX32
std::int32_t FixNumber(const TW_FIX32& f);  // value times 65536
TW_FIX32 FixRecord(std::int32_t number);

// ---------------------------------------------------------------- DAT_IDENTITY
// The request data (DAT_IDENTITY, the whole identity with the user-select
// window behind the name) and the answer's identity. The wire name holds 36
// bytes, TWAIN's ProductName 34: a longer wire name is cut.
Data IdentityData(const TW_IDENTITY& id, std::uint32_t window);
RecordError ReadIdentity(const std::uint8_t* m, std::size_t length, TW_IDENTITY* out);

// ---------------------------------------------------------------- DAT_USERINTERFACE
// destination: the source's id; window: the parent window's 32-bit value
// (the driver rewrites it for the client's desktop). hParent is not sent.
Data UserInterfaceData(const TW_USERINTERFACE& ui, std::uint32_t destination, std::uint32_t window);
RecordError ReadUserInterface(const std::uint8_t* m, std::size_t length, TW_USERINTERFACE* out,
                              std::uint32_t* destination, std::uint32_t* window);

// ---------------------------------------------------------------- DAT_CAPABILITY
// The wire record of twain_caps.h, whole (MSG_SET) or the capability id
// alone (the other messages), and the answer's record.
Data CapabilityData(const Capability& c);
Data CapabilityIdData(std::uint16_t cap);
RecordError ReadCapabilityAnswer(const std::uint8_t* m, std::size_t length, Capability* out);

// TWAIN's TW_CAPABILITY and its container in a handle, from and to the
// record. WriteContainer allocates hContainer from memory (the receiver
// frees it); ReadContainer reads no further than the block (its Size, when
// the allocator says) and refuses counts beyond CAP_MAX_ITEMS.
RecordError WriteContainer(const Capability& c, HandleMemory& memory, TW_CAPABILITY* out);
RecordError ReadContainer(const TW_CAPABILITY& in, HandleMemory& memory, Capability* out);
// An item of TWAIN's memory form (CapItemSize(type) bytes, little-endian,
// strings NUL-padded) from and to the record's item.
CapItem ItemFromMemory(std::uint16_t type, const std::uint8_t* p);
void ItemToMemory(std::uint16_t type, const CapItem& item, std::uint8_t* p);

// ---------------------------------------------------------------- DAT_IMAGEINFO
// Resolutions travel as whole dpi; every sample has BitsPerSample[0] bits.
RecordError ReadImageInfo(const std::uint8_t* m, std::size_t length, TW_IMAGEINFO* out);
Data ImageInfoData(const TW_IMAGEINFO& info, std::uint32_t page, std::uint32_t seed);

// ---------------------------------------------------------------- DAT_IMAGELAYOUT
Data ImageLayoutData(const TW_IMAGELAYOUT& layout);
RecordError ReadImageLayout(const std::uint8_t* m, std::size_t length, TW_IMAGELAYOUT* out);

// ---------------------------------------------------------------- DAT_PENDINGXFERS
// The wire's count is 32 bits; TWAIN's 16: 0xFFFFFFFF (a feeder that has
// not decided) and any count above 0x7FFF become TWAIN's -1 (0xFFFF).
RecordError ReadPendingXfers(const std::uint8_t* m, std::size_t length, TW_PENDINGXFERS* out);
Data PendingXfersData(const TW_PENDINGXFERS& pending);

// ---------------------------------------------------------------- DAT_SETUPMEMXFER
RecordError ReadSetupMemXfer(const std::uint8_t* m, std::size_t length, TW_SETUPMEMXFER* out);
Data SetupMemXferData(const TW_SETUPMEMXFER& setup);

// ---------------------------------------------------------------- DAT_IMAGEMEMXFER
// The request: the most strip bytes the application's buffer takes.
Data MemoryTransferData(std::uint32_t maxBytes);
// A strip answer whose rows travel plain (the server end restores
// compressed ones first): its fields into out, and its BytesWritten bytes
// into out->Memory (TWMF_POINTER: TheMem; TWMF_HANDLE: locked through
// memory), which must hold them. A source-owned buffer (Flags without
// TWMF_APPOWNS, TheMem null) is allocated from memory with the strip's size.
RecordError ReadMemoryStrip(const std::uint8_t* m, std::size_t length, HandleMemory& memory, TW_IMAGEMEMXFER* out);

// ---------------------------------------------------------------- DAT_IMAGENATIVEXFER
// A native transfer answer whose DIB travels plain: the DIB checked against
// its own header (DibLength, dib_length.h) and against DibSize, copied into a new handle
// from memory (the application frees it).
RecordError ReadNativeTransfer(const std::uint8_t* m, std::size_t length, HandleMemory& memory, TW_HANDLE* dib);

// ---------------------------------------------------------------- DAT_STATUS
RecordError ReadStatus(const std::uint8_t* m, std::size_t length, TW_STATUS* out);
Data StatusData(const TW_STATUS& status);

// ---------------------------------------------------------------- notifications
// A TWAIN_NOTIFY message (PA_NOTIFY, DG_CONTROL / DAT_NULL / MSG_*): the
// message TW_EVENT carries to a TWAIN 1 application (MSG_XFERREADY,
// MSG_CLOSEDSREQ, MSG_CLOSEDSOK, MSG_DEVICEEVENT), the source's id and, for
// MSG_XFERREADY, the pages ready.
struct Notification {
    TW_UINT16 message = 0;
    std::uint32_t source = 0;
    std::uint32_t pending = 0;
};
RecordError ReadNotification(const std::uint8_t* m, std::size_t length, Notification* out);
// The TW_EVENT answer of MSG_PROCESSEVENT for a notification (pEvent is the
// application's, kept).
void EventFromNotification(const Notification& n, TW_EVENT* event);

}  // namespace orvan::twain
