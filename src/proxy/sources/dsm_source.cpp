/*
 * Offers the sources of a TWAIN source manager to the proxy and turns their pages into packed
 * rows. DsmBackend opens the manager, then lists and opens sources; DsmSource drives one source
 * through the TWAIN states. StartPage enables the source for the first page, waits for a transfer
 * and fetches the whole image or only the set-up for strips. Read hands out rows_ from readAt_ on,
 * EndPage finishes the transfer, and EndBatch disables the source. The manager's callback, Notify,
 * reaches the waiting code through the shared DsmNotes.
 */
#include "dsm_source.h"

#include <cstring>

#include "platform/platform.h"
#include "protocol/twain_data.h"
#include "twain/twain_caps.h"
#include "twain/twain_records.h"
#include "proxy/proxy_log.h"

namespace orvan::refproxy {

namespace {

namespace d = dsm;
namespace t = twain;

// How long a source without its own dialog may take to say a page is ready.
// With its dialog open the user decides, so there is no bound.
constexpr std::uint32_t kReadyWithoutUiMs = 30000;

// A failure that carries no condition code becomes TWCC_BUMMER, so that a caller never takes it
// for success.
std::uint16_t Cc(const d::Status& s) {
    if (s.ok()) return t::TWCC_SUCCESS;
    return s.cc == t::TWCC_SUCCESS ? static_cast<std::uint16_t>(t::TWCC_BUMMER) : s.cc;
}

// Item i of a container as a number; 0 when it has none.
std::int32_t Number(const t::Capability& c, std::size_t i) {
    return i < c.items.size() ? c.items[i].number : 0;
}

}  // namespace

// ---------------------------------------------------------------- back-end

DsmNotes::DsmNotes() : lockReady_(platform::LockInit(&lock_)) {}

DsmNotes::~DsmNotes() {
    if (lockReady_) platform::LockDelete(&lock_);
}

// CloseRequested calls the watch under this same lock, so once this returns no other thread is
// still inside the previous watch and what it refers to may go away.
void DsmNotes::SetCloseWatch(std::function<void()> onRequest) {
    if (!lockReady_) return;
    platform::LockEnter(&lock_);
    closeWatch_ = std::move(onRequest);
    platform::LockLeave(&lock_);
}

void DsmNotes::CloseRequested() {
    // Set before the lock is looked at, so that WaitReady and StartPage see the request even when
    // there is no lock or no watch.
    closeRequest.store(true);
    if (!lockReady_) return;
    platform::LockEnter(&lock_);
    if (closeWatch_) closeWatch_();
    platform::LockLeave(&lock_);
}

void DsmBackend::Notify(void* context, dsm::TW_UINT16 msg) {
    auto* notes = static_cast<DsmNotes*>(context);
    if (msg == d::MSG_XFERREADY) ++notes->xferReady;
    if (msg == d::MSG_CLOSEDSREQ) notes->CloseRequested();
}

// The manager is tried once. A failure is remembered and not retried, and since tried_ stays set,
// Shutdown is final as well.
bool DsmBackend::EnsureOpen() {
    if (!tried_) {
        tried_ = true;
        if (manager_.Open(&Notify, &notes_)) {
            ProxyLog(std::string("sources: TWAIN source manager ") + manager_.LibraryPath());
        } else {
            ProxyLog("sources: no TWAIN source manager");
        }
    }
    return manager_.IsOpen();
}

std::vector<SourceIdentity> DsmBackend::Devices() {
    std::vector<SourceIdentity> out;
    if (!EnsureOpen()) return out;
    Bytes ids;
    std::uint32_t count = 0;
    if (!manager_.ListSources(&ids, &count).ok()) return out;
    for (std::uint32_t i = 0; i < count; ++i) {
        d::TW_IDENTITY id;
        // The records lie back to back in a byte buffer; copying each one out avoids reading it at
        // an unaligned address.
        std::memcpy(&id, ids.data() + i * sizeof id, sizeof id);
        // A text that fills its field may have no closing NUL, so the search for it stops at the
        // field's size.
        auto text = [](const char* s, std::size_t n) { return std::string(s, strnlen(s, n)); };
        out.push_back({text(id.ProductName, sizeof id.ProductName), text(id.Manufacturer, sizeof id.Manufacturer),
                       text(id.ProductFamily, sizeof id.ProductFamily), text(id.Version.Info, sizeof id.Version.Info)});
    }
    return out;
}

std::string DsmBackend::DefaultDevice() {
    if (!EnsureOpen()) return {};
    d::TW_IDENTITY id{};
    if (!manager_.DefaultSource(&id).ok()) return {};
    return std::string(id.ProductName, strnlen(id.ProductName, sizeof id.ProductName));
}

std::unique_ptr<Source> DsmBackend::Open(const std::string& productName, std::uint16_t* cc) {
    if (!EnsureOpen()) {
        *cc = t::TWCC_NODS;
        return nullptr;
    }
    // Cleared before the open, so that a request left by the previous source does not end the new
    // one's first batch.
    notes_.closeRequest.store(false);
    const d::Status s = manager_.OpenSource(productName.c_str());
    if (!s.ok()) {
        *cc = Cc(s);
        return nullptr;
    }
    // The source keeps plain pointers to manager_ and notes_, so it must be destroyed before this
    // back-end.
    return std::make_unique<DsmSource>(&manager_, &notes_);
}

bool DsmBackend::Shutdown() {
    if (manager_.IsOpen()) {
        manager_.Close();
        ProxyLog("sources: TWAIN source manager closed");
    }
    return true;
}

// ---------------------------------------------------------------- source

DsmSource::~DsmSource() {
    // The watch goes first: a close request raised while the source is being closed must not reach
    // an owner that is letting go of it.
    notes_->SetCloseWatch({});
    manager_->CloseSource();
}

std::vector<std::uint16_t> DsmSource::SupportedCaps() const {
    std::vector<std::uint16_t> out;
    t::Capability c;
    // A range gives bounds and a step rather than a list of capabilities, so it is treated like a
    // failed call: the answer is empty.
    if (!manager_->GetCapability(d::MSG_GET, d::CAP_SUPPORTEDCAPS, &c).ok() || c.conType == t::TWON_RANGE) return out;
    for (const t::CapItem& item : c.items) out.push_back(static_cast<std::uint16_t>(item.number));
    return out;
}

// Asks twice, for the value and then for the operations supported. Only a failure of the first
// call fails the whole; out is then left untouched.
std::uint16_t DsmSource::Get(std::uint16_t cap, twain::Capability* out) {
    t::Capability c;
    const d::Status s = manager_->GetCapability(d::MSG_GET, cap, &c);
    if (!s.ok()) return Cc(s);
    // Many TWAIN 1.x sources never answer MSG_QUERYSUPPORT: their support
    // is unknown, so every operation is offered and MSG_SET decides.
    t::Capability q;
    c.support = manager_->GetCapability(d::MSG_QUERYSUPPORT, cap, &q).ok() && !q.items.empty()
                    ? static_cast<std::uint16_t>(Number(q, 0))
                    : static_cast<std::uint16_t>(t::TWQC_ALL);
    *out = std::move(c);
    return t::TWCC_SUCCESS;
}

std::uint16_t DsmSource::Set(const twain::Capability& value, bool* rounded) {
    // TWRC_CHECKSTATUS means the source took a value near the one asked for; the caller learns it
    // through rounded, apart from the condition code.
    const d::Status s = manager_->SetCapability(value);
    *rounded = s.rc == d::TWRC_CHECKSTATUS;
    return Cc(s);
}

std::uint16_t DsmSource::Reset(std::uint16_t cap) {
    t::Capability c;
    return Cc(manager_->GetCapability(d::MSG_RESET, cap, &c));
}

std::int32_t DsmSource::DefaultTransferCount() const {
    t::Capability c;
    if (!manager_->GetCapability(d::MSG_GETDEFAULT, d::CAP_XFERCOUNT, &c).ok() || c.conType != t::TWON_ONEVALUE)
        return 1;
    // The count is a signed 16-bit number in TWAIN, where -1 stands for as many pages as there
    // are. The cast turns an item read as 65535 back into -1.
    return static_cast<std::int16_t>(Number(c, 0));
}

bool DsmSource::FeederEnabled() const {
    t::Capability c;
    if (!manager_->GetCapability(d::MSG_GETCURRENT, d::CAP_FEEDERENABLED, &c).ok() || c.conType != t::TWON_ONEVALUE)
        return false;
    return Number(c, 0) != 0;
}

// The four edges are passed on in whatever unit the source currently uses; nothing is converted
// here.
std::uint16_t DsmSource::GetFrame(Frame* out) {
    d::TW_IMAGELAYOUT layout{};
    const d::Status s = manager_->ImageLayout(d::MSG_GET, &layout);
    if (!s.ok()) return Cc(s);
    *out = {t::FixNumber(layout.Frame.Left), t::FixNumber(layout.Frame.Top), t::FixNumber(layout.Frame.Right),
            t::FixNumber(layout.Frame.Bottom)};
    return t::TWCC_SUCCESS;
}

std::uint16_t DsmSource::SetFrame(const Frame& frame, bool* rounded) {
    d::TW_IMAGELAYOUT layout{};
    // The document, page and frame numbers stay as the source has them.
    manager_->ImageLayout(d::MSG_GET, &layout);
    layout.Frame = {t::FixRecord(frame.left), t::FixRecord(frame.top), t::FixRecord(frame.right),
                    t::FixRecord(frame.bottom)};
    const d::Status s = manager_->ImageLayout(d::MSG_SET, &layout);
    *rounded = s.rc == d::TWRC_CHECKSTATUS;
    return Cc(s);
}

std::uint16_t DsmSource::ResetFrame() {
    d::TW_IMAGELAYOUT layout{};
    return Cc(manager_->ImageLayout(d::MSG_RESET, &layout));
}

// Only stored here. Both values reach the source at the next EnableSource, which StartPage calls
// for the first page of a batch, so set them before that.
void DsmSource::SetUserInterface(bool showUI, std::uint32_t parentWindow) {
    showUI_ = showUI;
    parent_ = parentWindow;
}

// Waits in state 5 for the source's word: ready (state 6) or close.
std::uint16_t DsmSource::WaitReady(bool* closed) {
    *closed = false;
    // Polls every 10 ms, and waited adds up the sleeps alone: without a dialog the wait gives up
    // after 3000 rounds, a little over 30 s in real time. A close request is looked at before a
    // cancel, so it wins when both are set.
    for (std::uint32_t waited = 0; manager_->State() == d::STATE_DS_ENABLED; waited += 10) {
        if (notes_->closeRequest.load()) {
            *closed = true;
            return t::TWCC_SUCCESS;
        }
        if (cancel_.load()) return t::TWCC_OPERATIONERROR;
        if (!showUI_ && waited >= kReadyWithoutUiMs) return t::TWCC_BUMMER;
        platform::SleepMillis(10);
    }
    // Leaving the enabled state for anything but transfer ready means the sequence was broken, for
    // example by the source being disabled meanwhile.
    return manager_->State() == d::STATE_XFER_READY ? static_cast<std::uint16_t>(t::TWCC_SUCCESS)
                                                    : static_cast<std::uint16_t>(t::TWCC_SEQERROR);
}

std::uint16_t DsmSource::StartPage(PageShape* shape, bool* noDocuments) {
    *noDocuments = false;
    // The first page of a batch enables the source. For later pages it is still enabled, and its
    // state after EndPage tells whether another page is pending.
    if (!enabled_) {
        // A memory transfer from the source where the server asked for one
        // and the source takes it; native otherwise (some sources offer
        // nothing else).
        auto mech = [](std::int32_t m) { return t::Capability::One(d::ICAP_XFERMECH, t::TWTY_UINT16, t::CapItem::Of(m)); };
        // The choice holds for the whole batch, since later pages skip this branch; Read and
        // EndPage follow memory_ as well.
        memory_ = wantMemory_ && manager_->SetCapability(mech(t::TWSX_MEMORY)).ok();
        if (!memory_) manager_->SetCapability(mech(t::TWSX_NATIVE));
        const d::Status s = manager_->EnableSource(showUI_, false, static_cast<platform::OsHandle>(parent_));
        if (!s.ok()) return Cc(s);
        // Set only after EnableSource has worked, so that a failed start can be tried again. If a
        // later step fails the source stays enabled, and EndBatch has to disable it.
        enabled_ = true;
    } else if (manager_->State() == d::STATE_DS_ENABLED || notes_->closeRequest.load()) {
        // The source ended its pending transfers, or asked to be closed
        // while the server held its page: the batch is over.
        *noDocuments = true;
        return t::TWCC_SUCCESS;
    }
    bool closed = false;
    const std::uint16_t ready = WaitReady(&closed);
    if (closed) return t::TWCC_OPERATIONERROR;
    if (ready != t::TWCC_SUCCESS) return ready;
    // Must be asked for while the transfer is ready and not yet begun. A strip transfer needs it
    // to know the row size.
    d::TW_IMAGEINFO info{};
    const d::Status si = manager_->ImageInfo(&info);
    if (!si.ok()) return Cc(si);
    if (memory_) return StartMemoryPage(info, shape);
    Bytes dib;
    const d::Status sx = manager_->NativeTransfer(&dib);
    if (sx.rc != d::TWRC_XFERDONE)
        return sx.rc == d::TWRC_CANCEL ? static_cast<std::uint16_t>(t::TWCC_OPERATIONERROR) : Cc(sx);
    const std::uint16_t c = TakeDib(dib, shape);
    if (c != t::TWCC_SUCCESS) return c;
    // TakeDib does not read a resolution from the DIB header, so it comes from the image
    // information, whole part only.
    shape->xDpi = static_cast<std::uint32_t>(info.XResolution.Whole);
    shape->yDpi = static_cast<std::uint32_t>(info.YResolution.Whole);
    return t::TWCC_SUCCESS;
}

// The page's shape from DAT_IMAGEINFO, its strips' size from
// DAT_SETUPMEMXFER; the rows follow strip by strip as they are read.
std::uint16_t DsmSource::StartMemoryPage(const d::TW_IMAGEINFO& info, PageShape* shape) {
    const int bits = info.BitsPerPixel;
    if (info.ImageWidth <= 0 || (bits != 1 && bits != 8 && bits != 24)) return t::TWCC_BUMMER;
    shape->width = static_cast<std::uint32_t>(info.ImageWidth);
    // -1 stands for a length the source does not know yet; the page then ends with the strip that
    // reports TWRC_XFERDONE.
    shape->height = info.ImageLength > 0 ? info.ImageLength : -1;
    shape->bitsPerPixel = static_cast<std::uint16_t>(bits);
    shape->pixelType = bits == 1 ? t::TWPT_BW : bits == 8 ? t::TWPT_GRAY : t::TWPT_RGB;
    shape->xDpi = static_cast<std::uint32_t>(info.XResolution.Whole);
    shape->yDpi = static_cast<std::uint32_t>(info.YResolution.Whole);
    d::TW_SETUPMEMXFER setup{};
    const d::Status s = manager_->SetupMemoryTransfer(&setup);
    if (!s.ok()) return Cc(s);
    // Worked out from the shape filled in above, so it has to follow those lines. The buffer size
    // below and ReadStrip both depend on it.
    rowBytes_ = shape->RowBytes();
    // The source's preferred size, at least a row of the page and at most
    // what the layer takes (a size the source leaves open: 1 MiB).
    std::uint64_t size = setup.Preferred != 0 && setup.Preferred != 0xffffffffu ? setup.Preferred : 1u << 20;
    // The minimum can only raise the size: a preferred 16384 with a minimum of 32768 gives 32768,
    // which then still has to hold one row.
    if (setup.MinBufSize != 0xffffffffu && size < setup.MinBufSize) size = setup.MinBufSize;
    if (size < rowBytes_) size = rowBytes_;
    if (size > (64u << 20)) size = 64u << 20;
    stripBuffer_ = static_cast<std::uint32_t>(size);
    rows_ = Bytes();
    readAt_ = 0;
    lastStrip_ = false;
    return t::TWCC_SUCCESS;
}

// Rows of the next strips, packed (the source pads each row to its
// BytesPerRow). What a strip holds beyond max waits for the next read.
ReadStatus DsmSource::ReadStrip(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc) {
    *got = 0;
    // A new strip is fetched only when the last one is used up, and never after TWRC_XFERDONE, as
    // the source has no more data for this page.
    if (readAt_ == rows_.size() && !lastStrip_) {
        d::TW_IMAGEMEMXFER x{};
        Bytes strip;
        const d::Status s = manager_->MemoryTransfer(stripBuffer_, &x, &strip);
        if (s.rc != d::TWRC_SUCCESS && s.rc != d::TWRC_XFERDONE) {
            *cc = s.rc == d::TWRC_CANCEL ? static_cast<std::uint16_t>(t::TWCC_OPERATIONERROR) : Cc(s);
            return ReadStatus::Failed;
        }
        // The strip that comes with TWRC_XFERDONE still holds rows, so it is unpacked like the
        // others before the page ends.
        lastStrip_ = s.rc == d::TWRC_XFERDONE;
        // Computed in 64 bits so that the product of two 32-bit fields cannot wrap and slip past
        // the comparison with the strip's real size.
        const std::uint64_t need = std::uint64_t{x.BytesPerRow} * x.Rows;
        if (x.Compression != 0 || (x.Rows != 0 && (x.BytesPerRow < rowBytes_ || need > strip.size()))) {
            *cc = t::TWCC_BUMMER;
            return ReadStatus::Failed;
        }
        // Padding is dropped: 100 rows of 304 bytes for a page 101 pixels wide in RGB become 100
        // rows of 303, 30300 bytes in all.
        rows_ = Bytes::Allocate(rowBytes_ * x.Rows, false);
        if (x.Rows != 0 && rows_.empty()) {
            *cc = t::TWCC_LOWMEMORY;
            return ReadStatus::Failed;
        }
        for (std::uint32_t r = 0; r < x.Rows; ++r)
            std::memcpy(rows_.data() + std::uint64_t{r} * rowBytes_, strip.data() + std::uint64_t{r} * x.BytesPerRow,
                        rowBytes_);
        readAt_ = 0;
    }
    const std::uint32_t left = rows_.size() - readAt_;
    const std::uint32_t n = left < max ? left : max;
    if (n) std::memcpy(buffer, rows_.data() + readAt_, n);
    readAt_ += n;
    *got = n;
    // EndOfPage can come together with the last bytes, so the caller must use got first. A strip
    // without rows gives Data with nothing, which means ask again. A read may also end in the
    // middle of a row.
    return lastStrip_ && readAt_ == rows_.size() ? ReadStatus::EndOfPage : ReadStatus::Data;
}

// The DIB's rows turned into the stream's form: top row first, RGB, gray by
// its palette, 1-bit with 0 black.
std::uint16_t DsmSource::TakeDib(const Bytes& dib, PageShape* shape) {
    if (dib.size() < 40) return t::TWCC_BUMMER;
    std::uint32_t headerSize, colors;
    std::int32_t width, height;
    std::uint16_t bits;
    std::memcpy(&headerSize, dib.data(), 4);
    std::memcpy(&width, dib.data() + 4, 4);
    std::memcpy(&height, dib.data() + 8, 4);
    std::memcpy(&bits, dib.data() + 14, 2);
    std::memcpy(&colors, dib.data() + 32, 4);
    const bool topDown = height < 0;
    // A negative height marks a DIB stored top row first. It is widened before the sign changes,
    // because the lowest 32-bit value has no positive counterpart.
    const std::uint64_t h = topDown ? -static_cast<std::int64_t>(height) : height;
    if (headerSize < 40 || width <= 0 || h == 0 || (bits != 1 && bits != 8 && bits != 24)) return t::TWCC_BUMMER;
    // A count of 0 stands for a full palette: 2 entries at 1 bit, 256 at 8 bits.
    if (bits <= 8 && colors == 0) colors = 1u << bits;
    if (colors > 256) return t::TWCC_BUMMER;
    // DIB rows are padded to a multiple of 4 bytes: 101 pixels at 24 bits are 2424 bits, and (2424
    // + 31) / 32 * 4 gives 304 bytes for 303 of pixels.
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    const std::uint64_t offset = std::uint64_t{headerSize} + (bits <= 8 ? colors * 4u : 0u);
    // Checked before the palette or a row is touched. Even the largest width and height keep the
    // product within 64 bits.
    if (offset + stride * h > dib.size()) return t::TWCC_BUMMER;
    shape->width = static_cast<std::uint32_t>(width);
    shape->height = static_cast<std::int32_t>(h);
    shape->bitsPerPixel = bits;
    shape->pixelType = bits == 1 ? t::TWPT_BW : bits == 8 ? t::TWPT_GRAY : t::TWPT_RGB;
    const std::uint32_t rowBytes = shape->RowBytes();
    rows_ = Bytes::Allocate(static_cast<std::uint32_t>(rowBytes * h), false);
    if (rows_.empty()) return t::TWCC_LOWMEMORY;
    const std::uint8_t* palette = dib.data() + headerSize;  // B, G, R, 0 each
    // A 1-bit palette whose first entry is the lighter one has 0 white.
    const bool invert =
        bits == 1 && colors >= 2 && palette[0] + palette[1] + palette[2] > palette[4] + palette[5] + palette[6];
    for (std::uint64_t y = 0; y < h; ++y) {
        // A bottom-up DIB is read from its last stored row: with h = 3, output rows 0, 1, 2 come
        // from stored rows 2, 1, 0.
        const std::uint8_t* in = dib.data() + offset + stride * (topDown ? y : h - 1 - y);
        std::uint8_t* out = rows_.data() + rowBytes * y;
        if (bits == 24) {
            for (std::int32_t x = 0; x < width; ++x) {
                out[x * 3] = in[x * 3 + 2];
                out[x * 3 + 1] = in[x * 3 + 1];
                out[x * 3 + 2] = in[x * 3];
            }
        } else if (bits == 8) {
            // Takes the red byte of the palette entry as the gray level. An index beyond the
            // palette is kept as it is, which avoids reading past the entries.
            for (std::int32_t x = 0; x < width; ++x) out[x] = in[x] < colors ? palette[in[x] * 4u + 2] : in[x];
        } else {
            // All 8 pixels of a byte are flipped at once. With white (sum 765) as entry 0 and
            // black (sum 0) as entry 1, a byte 0xF0 becomes 0x0F, so that 0 is black.
            for (std::uint32_t i = 0; i < rowBytes; ++i) out[i] = invert ? static_cast<std::uint8_t>(~in[i]) : in[i];
        }
    }
    readAt_ = 0;
    return t::TWCC_SUCCESS;
}

// In native mode the page is already whole in rows_, so this only copies and cannot fail; cc is
// left alone.
ReadStatus DsmSource::Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc) {
    if (memory_) return ReadStrip(buffer, max, got, cc);
    const std::uint32_t left = rows_.size() - readAt_;
    const std::uint32_t n = left < max ? left : max;
    if (n) std::memcpy(buffer, rows_.data() + readAt_, n);
    readAt_ += n;
    *got = n;
    return readAt_ == rows_.size() ? ReadStatus::EndOfPage : ReadStatus::Data;
}

// Call it once per page. In memory mode a second call could find the next page ready and end its
// transfer unread. The argument is not used.
void DsmSource::EndPage(bool) {
    rows_ = Bytes();
    readAt_ = 0;
    // A native page left the source whole at its start; its transfer ends
    // here, as does a memory transfer, begun or not.
    d::TW_PENDINGXFERS pending{};
    if (manager_->State() == d::STATE_XFERRING || (memory_ && manager_->State() == d::STATE_XFER_READY))
        manager_->PendingTransfers(d::MSG_ENDXFER, &pending);
}

// Steps the source down one state at a time. The state is asked for again before each step,
// because the one before may have changed it, so this works from any point of a batch, even one
// that never started.
void DsmSource::EndBatch() {
    rows_ = Bytes();
    d::TW_PENDINGXFERS pending{};
    if (manager_->State() == d::STATE_XFERRING) manager_->PendingTransfers(d::MSG_ENDXFER, &pending);
    // MSG_RESET drops all the pages still pending, where MSG_ENDXFER above ends just the current
    // one.
    if (manager_->State() == d::STATE_XFER_READY) manager_->PendingTransfers(d::MSG_RESET, &pending);
    if (manager_->State() == d::STATE_DS_ENABLED) manager_->DisableSource();
    enabled_ = false;
    // Both requests belong to the batch that ends here; left set, they would make WaitReady stop
    // the next one at once.
    notes_->closeRequest.store(false);
    cancel_.store(false);
}

}  // namespace orvan::refproxy
