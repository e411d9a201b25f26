#include "dsm_source.h"

#include <cstring>

#include "platform/platform.h"
#include "protocol/twain_data.h"
#include "twain/twain_caps.h"
#include "proxy/proxy_log.h"

namespace orvan::refproxy {

namespace {

namespace d = dsm;
namespace t = twain;

// How long a source without its own dialog may take to say a page is ready.
// With its dialog open the user decides, so there is no bound.
constexpr std::uint32_t kReadyWithoutUiMs = 30000;

std::uint16_t Cc(const d::Status& s) {
    if (s.ok()) return t::TWCC_SUCCESS;
    return s.cc == t::TWCC_SUCCESS ? static_cast<std::uint16_t>(t::TWCC_BUMMER) : s.cc;
}

std::int32_t FixToNumber(const d::TW_FIX32& f) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(f.Whole)) << 16) | f.Frac);
}
d::TW_FIX32 NumberToFix(std::int32_t n) {
    const auto u = static_cast<std::uint32_t>(n);
    return d::TW_FIX32{static_cast<d::TW_INT16>(u >> 16), static_cast<d::TW_UINT16>(u & 0xFFFF)};
}

// An item of TWAIN's memory form (CapItemSize bytes at p) as the wire's item.
t::CapItem ItemFromMemory(std::uint16_t type, const std::uint8_t* p, std::uint32_t size) {
    t::CapItem item;
    if (type == t::TWTY_FRAME) {
        for (int i = 0; i < 4; ++i) {
            d::TW_FIX32 f;
            std::memcpy(&f, p + i * 4, 4);
            item.frame[i] = FixToNumber(f);
        }
    } else if (type == t::TWTY_FIX32) {
        d::TW_FIX32 f;
        std::memcpy(&f, p, 4);
        item.number = FixToNumber(f);
    } else if (t::IsStringType(type)) {
        item.text.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size));
    } else {
        std::uint32_t u = 0;
        std::memcpy(&u, p, size < 4 ? size : 4);
        if (type == t::TWTY_INT8) u = static_cast<std::uint32_t>(static_cast<std::int8_t>(u));
        if (type == t::TWTY_INT16 || type == t::TWTY_BOOL) u = static_cast<std::uint32_t>(static_cast<std::int16_t>(u));
        item.number = static_cast<std::int32_t>(u);
    }
    return item;
}

void ItemToMemory(std::uint16_t type, const t::CapItem& item, std::uint8_t* p, std::uint32_t size) {
    std::memset(p, 0, size);
    if (type == t::TWTY_FRAME) {
        for (int i = 0; i < 4; ++i) {
            const d::TW_FIX32 f = NumberToFix(item.frame[i]);
            std::memcpy(p + i * 4, &f, 4);
        }
    } else if (type == t::TWTY_FIX32) {
        const d::TW_FIX32 f = NumberToFix(item.number);
        std::memcpy(p, &f, 4);
    } else if (t::IsStringType(type)) {
        std::memcpy(p, item.text.data(), item.text.size() < size ? item.text.size() : size - 1);
    } else {
        const auto u = static_cast<std::uint32_t>(item.number);
        std::memcpy(p, &u, size < 4 ? size : 4);
    }
}

// A range's member as its container's TW_UINT32 holds it.
t::CapItem RangeItem(std::uint16_t type, d::TW_UINT32 v) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    return ItemFromMemory(type, b, t::CapItemSize(type) < 4 ? t::CapItemSize(type) : 4);
}
d::TW_UINT32 RangeValue(std::uint16_t type, const t::CapItem& item) {
    std::uint8_t b[4] = {};
    ItemToMemory(type, item, b, t::CapItemSize(type) < 4 ? t::CapItemSize(type) : 4);
    d::TW_UINT32 v;
    std::memcpy(&v, b, 4);
    return v;
}

bool FromDsm(const d::Capability& in, t::Capability* out) {
    const std::uint32_t size = t::CapItemSize(in.itemType);
    if (size == 0) return false;
    out->cap = in.cap;
    out->conType = in.conType;
    out->itemType = in.itemType;
    out->items.clear();
    out->currentIndex = out->defaultIndex = 0;
    if (in.conType == t::TWON_RANGE) {
        for (d::TW_UINT32 v : {in.minValue, in.maxValue, in.stepSize, in.defaultValue, in.currentValue})
            out->items.push_back(RangeItem(in.itemType, v));
        return true;
    }
    if (static_cast<std::uint64_t>(in.count) * size > in.items.size()) return false;
    for (std::uint32_t i = 0; i < in.count; ++i)
        out->items.push_back(ItemFromMemory(in.itemType, in.items.data() + i * size, size));
    if (in.conType == t::TWON_ENUMERATION) {
        out->currentIndex = in.currentIndex;
        out->defaultIndex = in.defaultIndex;
    }
    return true;
}

bool ToDsm(const t::Capability& in, d::Capability* out) {
    const std::uint32_t size = t::CapItemSize(in.itemType);
    if (size == 0) return false;
    out->cap = in.cap;
    out->conType = in.conType;
    out->itemType = in.itemType;
    if (in.conType == t::TWON_RANGE) {
        if (in.items.size() != 5) return false;
        out->minValue = RangeValue(in.itemType, in.items[0]);
        out->maxValue = RangeValue(in.itemType, in.items[1]);
        out->stepSize = RangeValue(in.itemType, in.items[2]);
        out->defaultValue = RangeValue(in.itemType, in.items[3]);
        out->currentValue = RangeValue(in.itemType, in.items[4]);
        out->count = 0;
        return true;
    }
    if (in.items.empty() || in.items.size() > d::MAX_CONTAINER_ITEMS) return false;
    out->count = static_cast<std::uint32_t>(in.items.size());
    out->items = Bytes::Allocate(out->count * size);
    if (out->items.empty()) return false;
    for (std::uint32_t i = 0; i < out->count; ++i)
        ItemToMemory(in.itemType, in.items[i], out->items.data() + i * size, size);
    out->currentIndex = in.currentIndex;
    out->defaultIndex = in.defaultIndex;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- back-end

DsmNotes::DsmNotes() : lockReady_(platform::LockInit(&lock_)) {}

DsmNotes::~DsmNotes() {
    if (lockReady_) platform::LockDelete(&lock_);
}

void DsmNotes::SetCloseWatch(std::function<void()> onRequest) {
    if (!lockReady_) return;
    platform::LockEnter(&lock_);
    closeWatch_ = std::move(onRequest);
    platform::LockLeave(&lock_);
}

void DsmNotes::CloseRequested() {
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
        std::memcpy(&id, ids.data() + i * sizeof id, sizeof id);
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
    notes_.closeRequest.store(false);
    const d::Status s = manager_.OpenSource(productName.c_str());
    if (!s.ok()) {
        *cc = Cc(s);
        return nullptr;
    }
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
    notes_->SetCloseWatch({});
    manager_->CloseSource();
}

std::vector<std::uint16_t> DsmSource::SupportedCaps() const {
    std::vector<std::uint16_t> out;
    d::Capability c;
    if (!manager_->GetCapability(d::MSG_GET, d::CAP_SUPPORTEDCAPS, &c).ok()) return out;
    const std::uint32_t n = c.conType == t::TWON_RANGE ? 0 : c.count;
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint16_t>(c.Item(i)));
    return out;
}

std::uint16_t DsmSource::Get(std::uint16_t cap, twain::Capability* out) {
    d::Capability c;
    const d::Status s = manager_->GetCapability(d::MSG_GET, cap, &c);
    if (!s.ok()) return Cc(s);
    if (!FromDsm(c, out)) return t::TWCC_BADVALUE;
    // Many TWAIN 1.x sources never answer MSG_QUERYSUPPORT: their support
    // is unknown, so every operation is offered and MSG_SET decides.
    d::Capability q;
    out->support = manager_->GetCapability(d::MSG_QUERYSUPPORT, cap, &q).ok()
                       ? static_cast<std::uint16_t>(q.Item(0))
                       : static_cast<std::uint16_t>(t::TWQC_ALL);
    return t::TWCC_SUCCESS;
}

std::uint16_t DsmSource::Set(const twain::Capability& value, bool* rounded) {
    d::Capability c;
    if (!ToDsm(value, &c)) return t::TWCC_BADVALUE;
    const d::Status s = manager_->SetCapability(c);
    *rounded = s.rc == d::TWRC_CHECKSTATUS;
    return Cc(s);
}

std::uint16_t DsmSource::Reset(std::uint16_t cap) {
    d::Capability c;
    return Cc(manager_->GetCapability(d::MSG_RESET, cap, &c));
}

std::int32_t DsmSource::DefaultTransferCount() const {
    d::Capability c;
    if (!manager_->GetCapability(d::MSG_GETDEFAULT, d::CAP_XFERCOUNT, &c).ok() || c.conType != t::TWON_ONEVALUE)
        return 1;
    return static_cast<std::int16_t>(c.Item(0));
}

bool DsmSource::FeederEnabled() const {
    d::Capability c;
    if (!manager_->GetCapability(d::MSG_GETCURRENT, d::CAP_FEEDERENABLED, &c).ok() || c.conType != t::TWON_ONEVALUE)
        return false;
    return c.Item(0) != 0;
}

std::uint16_t DsmSource::GetFrame(Frame* out) {
    d::TW_IMAGELAYOUT layout{};
    const d::Status s = manager_->ImageLayout(d::MSG_GET, &layout);
    if (!s.ok()) return Cc(s);
    *out = {FixToNumber(layout.Frame.Left), FixToNumber(layout.Frame.Top), FixToNumber(layout.Frame.Right),
            FixToNumber(layout.Frame.Bottom)};
    return t::TWCC_SUCCESS;
}

std::uint16_t DsmSource::SetFrame(const Frame& frame, bool* rounded) {
    d::TW_IMAGELAYOUT layout{};
    // The document, page and frame numbers stay as the source has them.
    manager_->ImageLayout(d::MSG_GET, &layout);
    layout.Frame = {NumberToFix(frame.left), NumberToFix(frame.top), NumberToFix(frame.right),
                    NumberToFix(frame.bottom)};
    const d::Status s = manager_->ImageLayout(d::MSG_SET, &layout);
    *rounded = s.rc == d::TWRC_CHECKSTATUS;
    return Cc(s);
}

std::uint16_t DsmSource::ResetFrame() {
    d::TW_IMAGELAYOUT layout{};
    return Cc(manager_->ImageLayout(d::MSG_RESET, &layout));
}

void DsmSource::SetUserInterface(bool showUI, std::uint32_t parentWindow) {
    showUI_ = showUI;
    parent_ = parentWindow;
}

// Waits in state 5 for the source's word: ready (state 6) or close.
std::uint16_t DsmSource::WaitReady(bool* closed) {
    *closed = false;
    for (std::uint32_t waited = 0; manager_->State() == d::STATE_DS_ENABLED; waited += 10) {
        if (notes_->closeRequest.load()) {
            *closed = true;
            return t::TWCC_SUCCESS;
        }
        if (cancel_.load()) return t::TWCC_OPERATIONERROR;
        if (!showUI_ && waited >= kReadyWithoutUiMs) return t::TWCC_BUMMER;
        platform::SleepMillis(10);
    }
    return manager_->State() == d::STATE_XFER_READY ? static_cast<std::uint16_t>(t::TWCC_SUCCESS)
                                                    : static_cast<std::uint16_t>(t::TWCC_SEQERROR);
}

std::uint16_t DsmSource::StartPage(PageShape* shape, bool* noDocuments) {
    *noDocuments = false;
    if (!enabled_) {
        // A memory transfer from the source where the server asked for one
        // and the source takes it; native otherwise (some sources offer
        // nothing else).
        memory_ = wantMemory_ &&
                  manager_->SetCapability(d::Capability::One(d::ICAP_XFERMECH, t::TWTY_UINT16, t::TWSX_MEMORY)).ok();
        if (!memory_) manager_->SetCapability(d::Capability::One(d::ICAP_XFERMECH, t::TWTY_UINT16, t::TWSX_NATIVE));
        const d::Status s = manager_->EnableSource(showUI_, false, static_cast<platform::OsHandle>(parent_));
        if (!s.ok()) return Cc(s);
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
    shape->height = info.ImageLength > 0 ? info.ImageLength : -1;
    shape->bitsPerPixel = static_cast<std::uint16_t>(bits);
    shape->pixelType = bits == 1 ? t::TWPT_BW : bits == 8 ? t::TWPT_GRAY : t::TWPT_RGB;
    shape->xDpi = static_cast<std::uint32_t>(info.XResolution.Whole);
    shape->yDpi = static_cast<std::uint32_t>(info.YResolution.Whole);
    d::TW_SETUPMEMXFER setup{};
    const d::Status s = manager_->SetupMemoryTransfer(&setup);
    if (!s.ok()) return Cc(s);
    rowBytes_ = shape->RowBytes();
    // The source's preferred size, at least a row of the page and at most
    // what the layer takes (a size the source leaves open: 1 MiB).
    std::uint64_t size = setup.Preferred != 0 && setup.Preferred != 0xffffffffu ? setup.Preferred : 1u << 20;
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
    if (readAt_ == rows_.size() && !lastStrip_) {
        d::TW_IMAGEMEMXFER x{};
        Bytes strip;
        const d::Status s = manager_->MemoryTransfer(stripBuffer_, &x, &strip);
        if (s.rc != d::TWRC_SUCCESS && s.rc != d::TWRC_XFERDONE) {
            *cc = s.rc == d::TWRC_CANCEL ? static_cast<std::uint16_t>(t::TWCC_OPERATIONERROR) : Cc(s);
            return ReadStatus::Failed;
        }
        lastStrip_ = s.rc == d::TWRC_XFERDONE;
        const std::uint64_t need = std::uint64_t{x.BytesPerRow} * x.Rows;
        if (x.Compression != 0 || (x.Rows != 0 && (x.BytesPerRow < rowBytes_ || need > strip.size()))) {
            *cc = t::TWCC_BUMMER;
            return ReadStatus::Failed;
        }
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
    const std::uint64_t h = topDown ? -static_cast<std::int64_t>(height) : height;
    if (headerSize < 40 || width <= 0 || h == 0 || (bits != 1 && bits != 8 && bits != 24)) return t::TWCC_BUMMER;
    if (bits <= 8 && colors == 0) colors = 1u << bits;
    if (colors > 256) return t::TWCC_BUMMER;
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    const std::uint64_t offset = std::uint64_t{headerSize} + (bits <= 8 ? colors * 4u : 0u);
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
        const std::uint8_t* in = dib.data() + offset + stride * (topDown ? y : h - 1 - y);
        std::uint8_t* out = rows_.data() + rowBytes * y;
        if (bits == 24) {
            for (std::int32_t x = 0; x < width; ++x) {
                out[x * 3] = in[x * 3 + 2];
                out[x * 3 + 1] = in[x * 3 + 1];
                out[x * 3 + 2] = in[x * 3];
            }
        } else if (bits == 8) {
            for (std::int32_t x = 0; x < width; ++x) out[x] = in[x] < colors ? palette[in[x] * 4u + 2] : in[x];
        } else {
            for (std::uint32_t i = 0; i < rowBytes; ++i) out[i] = invert ? static_cast<std::uint8_t>(~in[i]) : in[i];
        }
    }
    readAt_ = 0;
    return t::TWCC_SUCCESS;
}

ReadStatus DsmSource::Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc) {
    if (memory_) return ReadStrip(buffer, max, got, cc);
    const std::uint32_t left = rows_.size() - readAt_;
    const std::uint32_t n = left < max ? left : max;
    if (n) std::memcpy(buffer, rows_.data() + readAt_, n);
    readAt_ += n;
    *got = n;
    return readAt_ == rows_.size() ? ReadStatus::EndOfPage : ReadStatus::Data;
}

void DsmSource::EndPage(bool) {
    rows_ = Bytes();
    readAt_ = 0;
    // A native page left the source whole at its start; its transfer ends
    // here, as does a memory transfer, begun or not.
    d::TW_PENDINGXFERS pending{};
    if (manager_->State() == d::STATE_XFERRING || (memory_ && manager_->State() == d::STATE_XFER_READY))
        manager_->PendingTransfers(d::MSG_ENDXFER, &pending);
}

void DsmSource::EndBatch() {
    rows_ = Bytes();
    d::TW_PENDINGXFERS pending{};
    if (manager_->State() == d::STATE_XFERRING) manager_->PendingTransfers(d::MSG_ENDXFER, &pending);
    if (manager_->State() == d::STATE_XFER_READY) manager_->PendingTransfers(d::MSG_RESET, &pending);
    if (manager_->State() == d::STATE_DS_ENABLED) manager_->DisableSource();
    enabled_ = false;
    notes_->closeRequest.store(false);
    cancel_.store(false);
}

}  // namespace orvan::refproxy
