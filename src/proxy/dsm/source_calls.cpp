// The open source's operations: capabilities, image records and the two
// transfers, each converted between our memory and what the source reads.
#include <cstring>

#include "twain/dib_length.h"
#include "twain/twain_records.h"
#include "source_manager.h"

namespace orvan::dsm {

namespace {
// A memory transfer's buffer is ours; beyond this a size is not believed.
constexpr std::uint32_t MAX_STRIP_BUFFER = 64u << 20;
constexpr TW_UINT32 DONTCARE32 = 0xffffffffu;

// What a container that did not read or write tells the caller.
TW_UINT16 ContainerCondition(RecordError e) {
    return e == RecordError::NoMemory ? TW_UINT16{TWCC_LOWMEMORY} : TW_UINT16{TWCC_BADVALUE};
}
}  // namespace

Status SourceManager::SourceCall(int minState, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    if (State() < minState || State() < STATE_DS_OPEN) return {TWRC_FAILURE, TWCC_SEQERROR};
    return Triplet(&source_, dg, dat, msg, data);
}

Status SourceManager::GetCapability(TW_UINT16 msg, TW_UINT16 cap, Capability* out) {
    if (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT && msg != MSG_RESET &&
        msg != MSG_QUERYSUPPORT) {
        return {TWRC_FAILURE, TWCC_BADPROTOCOL};
    }
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto get = [&] {
        TW_CAPABILITY c{};
        c.Cap = cap;
        c.ConType = TWON_DONTCARE16;
        s = SourceCall(STATE_DS_OPEN, DG_CONTROL, DAT_CAPABILITY, msg, &c);
        // The container is ours to free, whatever the answer.
        if (s.ok() && !c.hContainer) s = {TWRC_FAILURE, TWCC_BADVALUE};
        if (!c.hContainer) return;
        if (s.ok()) {
            // The answer names the capability the source answered for.
            c.Cap = cap;
            Capability read;
            const RecordError e = ReadContainer(c, memory_, &read);
            if (e == RecordError::None) {
                *out = std::move(read);
            } else {
                s = {TWRC_FAILURE, ContainerCondition(e)};
            }
        }
        memory_.Free(c.hContainer);
    };
    RunOnThread(get);
    return s;
}

Status SourceManager::SetCapability(const Capability& value) {
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto set = [&] {
        if (State() < STATE_DS_OPEN) return;
        TW_CAPABILITY c{};
        const RecordError e = WriteContainer(value, memory_, &c);
        if (e != RecordError::None) {
            s = {TWRC_FAILURE, ContainerCondition(e)};
            return;
        }
        s = SourceCall(STATE_DS_OPEN, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
        memory_.Free(c.hContainer);
    };
    RunOnThread(set);
    return s;
}

Status SourceManager::ImageInfo(TW_IMAGEINFO* info) {
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto get = [&] { s = SourceCall(STATE_XFER_READY, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, info); };
    RunOnThread(get);
    return s;
}

Status SourceManager::ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* layout) {
    if (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT && msg != MSG_SET && msg != MSG_RESET) {
        return {TWRC_FAILURE, TWCC_BADPROTOCOL};
    }
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto call = [&] { s = SourceCall(STATE_DS_OPEN, DG_IMAGE, DAT_IMAGELAYOUT, msg, layout); };
    RunOnThread(call);
    return s;
}

Status SourceManager::PendingTransfers(TW_UINT16 msg, TW_PENDINGXFERS* pending) {
    if (msg != MSG_ENDXFER && msg != MSG_RESET && msg != MSG_GET && msg != MSG_STOPFEEDER) {
        return {TWRC_FAILURE, TWCC_BADPROTOCOL};
    }
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto call = [&] {
        const int min = msg == MSG_GET ? STATE_DS_OPEN : STATE_XFER_READY;
        if (msg == MSG_RESET && State() != STATE_XFER_READY) return;
        s = SourceCall(min, DG_CONTROL, DAT_PENDINGXFERS, msg, pending);
        if (s.rc != TWRC_SUCCESS) return;
        if (msg == MSG_RESET) SetState(STATE_DS_ENABLED);
        if (msg == MSG_ENDXFER) SetState(pending->Count == 0 ? STATE_DS_ENABLED : STATE_XFER_READY);
    };
    RunOnThread(call);
    return s;
}

Status SourceManager::SetupMemoryTransfer(TW_SETUPMEMXFER* setup) {
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto get = [&] { s = SourceCall(STATE_DS_OPEN, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, setup); };
    RunOnThread(get);
    return s;
}

Status SourceManager::NativeTransfer(refproxy::Bytes* dib) {
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto xfer = [&] {
        // An exact match, because a native transfer hands over the whole image in one call and
        // cannot be continued from STATE_XFERRING.
        if (State() != STATE_XFER_READY) return;
        // TW_HANDLE-sized: the source writes the DIB's handle here.
        TW_HANDLE h = nullptr;
        s = SourceCall(STATE_XFER_READY, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h);
        // A cancelled transfer has to be ended like a finished one. The state stays here even if
        // the copy below fails, so the caller still owes a PendingTransfers call with MSG_ENDXFER.
        if (s.rc == TWRC_XFERDONE || s.rc == TWRC_CANCEL) SetState(STATE_XFERRING);
        if (s.rc == TWRC_XFERDONE) {
            const auto* p = static_cast<const std::uint8_t*>(memory_.Lock(h));
            // Size gives 0 for the source manager's allocator, in which case the length rests on
            // the DIB's header alone.
            const std::uint64_t length = p ? DibLength(p, memory_.Size(h)) : 0;
            if (length == 0) {
                s = {TWRC_FAILURE, p ? TWCC_OPERATIONERROR : TWCC_LOWMEMORY};
            } else {
                *dib = refproxy::Bytes::Allocate(static_cast<std::uint32_t>(length), false);
                // DIB_MAX_BYTES is 2^31, so the length fits the 32-bit size. The block was not
                // zeroed because the copy fills all of it.
                if (dib->empty()) {
                    s = {TWRC_FAILURE, TWCC_LOWMEMORY};
                } else {
                    std::memcpy(dib->data(), p, static_cast<std::size_t>(length));
                }
            }
            if (p) memory_.Unlock(h);
        }
        // Free ignores a null handle, so this also covers a call that delivered no DIB.
        memory_.Free(h);
    };
    RunOnThread(xfer);
    return s;
}

Status SourceManager::MemoryTransfer(std::uint32_t bufferSize, TW_IMAGEMEMXFER* info, refproxy::Bytes* strip) {
    if (bufferSize == 0 || bufferSize > MAX_STRIP_BUFFER) return {TWRC_FAILURE, TWCC_BADVALUE};
    Status s{TWRC_FAILURE, TWCC_SEQERROR};
    if (!thread_) return s;
    auto xfer = [&] {
        // An image may come in several strips, one for each call, so a transfer already under way
        // is accepted too.
        if (State() != STATE_XFER_READY && State() != STATE_XFERRING) return;
        refproxy::Bytes buffer = refproxy::Bytes::Allocate(bufferSize, false);
        if (buffer.empty()) {
            s = {TWRC_FAILURE, TWCC_LOWMEMORY};
            return;
        }
        TW_IMAGEMEMXFER x{};
        x.Compression = TWON_DONTCARE16;
        // Marks the fields as the source's to fill in.
        x.BytesPerRow = x.Columns = x.Rows = x.XOffset = x.YOffset = x.BytesWritten = DONTCARE32;
        x.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        x.Memory.Length = bufferSize;
        x.Memory.TheMem = buffer.data();
        s = SourceCall(STATE_XFER_READY, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
        // TWRC_SUCCESS means more strips follow, TWRC_XFERDONE that this was the last.
        if (s.rc == TWRC_SUCCESS || s.rc == TWRC_XFERDONE || s.rc == TWRC_CANCEL) SetState(STATE_XFERRING);
        // The caller gets the record without the pointer, since the buffer either moves to strip
        // or is freed on return.
        x.Memory.TheMem = nullptr;
        *info = x;
        if (s.rc != TWRC_SUCCESS && s.rc != TWRC_XFERDONE) return;
        // This also catches a source that never set BytesWritten: the preset 0xffffffff is above
        // any buffer size accepted here.
        if (x.BytesWritten > bufferSize) {
            s = {TWRC_FAILURE, TWCC_OPERATIONERROR};
            return;
        }
        // Only the reported size drops, say from 65536 to 61200 bytes; the block itself is not
        // reallocated.
        buffer.Shrink(x.BytesWritten);
        *strip = std::move(buffer);
    };
    RunOnThread(xfer);
    return s;
}

}  // namespace orvan::dsm
