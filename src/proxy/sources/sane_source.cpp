#include "sane_source.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "protocol/twain_data.h"
#include "twain/twain_caps.h"
#include "proxy/proxy_log.h"

namespace orvan::refproxy {

using namespace twain;
using sane::Status;

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
bool Has(const std::string& text, const char* part) { return Lower(text).find(part) != std::string::npos; }

// SANE's mode names are the backend's own; these are the usual words.
enum class ModeKind { Other, Color, Gray, LineArt };
ModeKind KindOf(const std::string& mode) {
    if (Has(mode, "color") || Has(mode, "colour") || Has(mode, "rgb")) return ModeKind::Color;
    if (Has(mode, "gray") || Has(mode, "grey")) return ModeKind::Gray;
    if (Has(mode, "lineart") || Has(mode, "line art") || Has(mode, "binary") || Has(mode, "black"))
        return ModeKind::LineArt;
    return ModeKind::Other;
}

std::int32_t FixOf(double v) { return static_cast<std::int32_t>(std::lround(v * 65536.0)); }
double Unfix(std::int32_t f) { return f / 65536.0; }
std::int32_t InchesFix(double mm) { return FixOf(mm / 25.4); }
double MmOf(std::int32_t inchesFix) { return Unfix(inchesFix) * 25.4; }

// Paper sizes offered when the bed holds them, in mm.
struct Paper {
    std::uint16_t code;
    double width, height;
};
constexpr Paper kPapers[] = {{TWSS_A4, 210.0, 297.0}, {TWSS_USLETTER, 215.9, 279.4}, {TWSS_A5, 148.0, 210.0}};

std::uint16_t ConditionOf(Status s) {
    const sane::TwainOutcome o = sane::ToTwain(s);
    return o.conditionCode == 0 ? std::uint16_t{TWCC_OPERATIONERROR} : o.conditionCode;
}

std::string StatusText(Status s) { return sane::StatusName(s); }

}  // namespace

// ---------------------------------------------------------------- back-end

SaneBackend::SaneBackend(SaneOptionSettings options) : options_(std::move(options)) {}

SaneBackend::~SaneBackend() { Shutdown(); }

sane::Layer* SaneBackend::Started() {
    if (shutDown_) return nullptr;
    if (!layer_) {
        layer_ = sane::Layer::Start();
        if (!layer_->Available()) ProxyLog("sane: libsane.so.1 is not available here; no SANE devices");
    }
    return layer_->Available() ? layer_.get() : nullptr;
}

std::vector<SourceIdentity> SaneBackend::Devices() {
    std::vector<SourceIdentity> out;
    sane::Layer* layer = Started();
    if (!layer) return out;
    std::vector<sane::DeviceInfo> devices;
    const Status s = layer->Devices(&devices);
    if (s != Status::Good) {
        ProxyLog("sane: listing the devices failed: " + StatusText(s));
        return out;
    }
    for (const sane::DeviceInfo& d : devices) {
        // The SANE name is the key: unique, and what scanimage -d takes.
        if (d.name.size() >= IDENTITY_NAME_SIZE)
            ProxyLog("sane: device name \"" + d.name + "\" is longer than an identity holds; it is listed cut");
        out.push_back({d.name, d.vendor, d.model, d.type});
    }
    return out;
}

std::unique_ptr<Source> SaneBackend::Open(const std::string& productName, std::uint16_t* cc) {
    sane::Layer* layer = Started();
    if (!layer) {
        *cc = TWCC_NODS;
        return nullptr;
    }
    std::unique_ptr<sane::Device> device;
    const Status s = layer->Open(productName, &device);
    if (s != Status::Good || !device) {
        ProxyLog("sane: opening \"" + productName + "\" failed: " + StatusText(s));
        *cc = s == Status::Inval ? std::uint16_t{TWCC_NODS} : ConditionOf(s);
        return nullptr;
    }
    for (const auto& [name, value] : options_) {
        sane::SetResult r;
        const Status set = device->SetFromText(name, value, &r);
        if (set != Status::Good)
            ProxyLog("settings: sane.option." + name + " = " + value + " was not taken: " + StatusText(set) +
                     " (ignored)");
        else if (r.inexact)
            ProxyLog("settings: sane.option." + name + " = " + value + ": the device rounded it");
    }
    auto source = std::make_unique<SaneSource>(std::move(device));
    source->TakeDefaults();
    return source;
}

bool SaneBackend::Shutdown() {
    if (!shutDown_ && layer_) {
        clean_ = layer_->Shutdown();
        if (!clean_) ProxyLog("sane: libsane did not end in time; the proxy ends at once");
    }
    shutDown_ = true;
    return clean_;
}

// ---------------------------------------------------------------- source

SaneSource::SaneSource(std::unique_ptr<sane::Device> device) : device_(std::move(device)) {}

void SaneSource::TakeDefaults() {
    sane::OptionValue v;
    if (device_->Get("mode", &v) == Status::Good) {
        defaults_.mode = v.text;
        defaults_.haveMode = true;
    }
    if (device_->Get("source", &v) == Status::Good) {
        defaults_.source = v.text;
        defaults_.haveSource = true;
    }
    if (device_->Get("depth", &v) == Status::Good && !v.numbers.empty()) {
        defaults_.depth = v.numbers[0];
        defaults_.haveDepth = true;
    }
    device_->GetResolution(&defaults_.xDpi, &defaults_.yDpi);
    device_->GetArea(&defaults_.area);
}

std::vector<std::uint16_t> SaneSource::SupportedCaps() const {
    std::vector<std::uint16_t> caps = {ICAP_PIXELTYPE,      ICAP_BITDEPTH,      ICAP_XRESOLUTION,   ICAP_YRESOLUTION,
                                       ICAP_SUPPORTEDSIZES, ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT};
    sane::OptionInfo o;
    if (const_cast<SaneSource*>(this)->device_->FindOption("source", &o) &&
        !const_cast<SaneSource*>(this)->FeederSource().empty())
        caps.push_back(CAP_FEEDERENABLED);
    return caps;
}

std::string SaneSource::FeederSource() {
    sane::OptionInfo o;
    if (!device_->FindOption("source", &o)) return {};
    for (const std::string& s : o.strings)
        if (Has(s, "adf") || Has(s, "feeder") || Has(s, "duplex")) return s;
    return {};
}

std::string SaneSource::FlatbedSource() {
    sane::OptionInfo o;
    if (!device_->FindOption("source", &o)) return {};
    for (const std::string& s : o.strings)
        if (Has(s, "flatbed")) return s;
    for (const std::string& s : o.strings)
        if (s != FeederSource()) return s;
    return {};
}

bool SaneSource::FeederEnabled() const {
    auto* self = const_cast<SaneSource*>(this);
    const std::string feeder = self->FeederSource();
    sane::OptionValue v;
    return !feeder.empty() && self->device_->Get("source", &v) == Status::Good && v.text == feeder;
}

bool SaneSource::BedSize(double* widthMm, double* heightMm) {
    sane::OptionInfo x, y;
    if (!device_->FindOption("br-x", &x) || !device_->FindOption("br-y", &y)) return false;
    if (x.constraint != sane::ConstraintKind::Range || y.constraint != sane::ConstraintKind::Range) return false;
    *widthMm = x.max;
    *heightMm = y.max;
    return true;
}

std::vector<std::uint16_t> SaneSource::PixelTypes() {
    std::vector<std::uint16_t> types;
    sane::OptionInfo mode, depth;
    bool bw = false, gray = false, rgb = false;
    if (device_->FindOption("mode", &mode)) {
        for (const std::string& m : mode.strings) {
            switch (KindOf(m)) {
            case ModeKind::Color: rgb = true; break;
            case ModeKind::Gray: gray = true; break;
            case ModeKind::LineArt: bw = true; break;
            default: break;
            }
        }
    } else {
        gray = true;
    }
    // Black and white from gray at depth 1 where the device offers it.
    if (gray && device_->FindOption("depth", &depth))
        bw = bw || std::find(depth.words.begin(), depth.words.end(), 1.0) != depth.words.end();
    if (bw) types.push_back(TWPT_BW);
    if (gray) types.push_back(TWPT_GRAY);
    if (rgb) types.push_back(TWPT_RGB);
    return types;
}

std::uint16_t SaneSource::PixelTypeNow() {
    sane::OptionValue mode, depth;
    const bool haveMode = device_->Get("mode", &mode) == Status::Good;
    const bool oneBit =
        device_->Get("depth", &depth) == Status::Good && !depth.numbers.empty() && depth.numbers[0] == 1;
    if (haveMode) {
        switch (KindOf(mode.text)) {
        case ModeKind::Color: return TWPT_RGB;
        case ModeKind::LineArt: return TWPT_BW;
        default: break;
        }
    }
    if (oneBit) return TWPT_BW;
    sane::ImageParameters p;
    if (!haveMode && device_->GetParameters(&p) == Status::Good && p.format == sane::Format::Rgb) return TWPT_RGB;
    return TWPT_GRAY;
}

std::uint16_t SaneSource::SetPixelType(std::uint16_t type, bool* rounded) {
    const std::vector<std::uint16_t> offered = PixelTypes();
    if (std::find(offered.begin(), offered.end(), type) == offered.end()) return TWCC_BADVALUE;
    sane::OptionInfo mode, depth;
    std::string chosen, lineArt;
    if (device_->FindOption("mode", &mode)) {
        for (const std::string& m : mode.strings) {
            const ModeKind k = KindOf(m);
            if (k == ModeKind::LineArt && lineArt.empty()) lineArt = m;
            if (chosen.empty() &&
                ((type == TWPT_RGB && k == ModeKind::Color) || (type != TWPT_RGB && k == ModeKind::Gray)))
                chosen = m;
        }
        if (type == TWPT_BW && !lineArt.empty()) chosen = lineArt;
        sane::SetResult r;
        const Status s = device_->Set("mode", sane::OptionValue::Text(chosen), &r);
        if (s != Status::Good) return ConditionOf(s);
    }
    // 8 bits a sample for gray and colour (16-bit devices are read as 8),
    // 1 for black and white from gray.
    if (device_->FindOption("depth", &depth) && chosen != lineArt) {
        const double want = type == TWPT_BW ? 1.0 : 8.0;
        double pick = want;
        if (std::find(depth.words.begin(), depth.words.end(), want) == depth.words.end())
            pick = depth.words.empty() ? want : depth.words.back();
        sane::SetResult r;
        const Status s = device_->Set("depth", sane::OptionValue::Number(pick), &r);
        if (s != Status::Good) return ConditionOf(s);
    }
    *rounded = PixelTypeNow() != type;
    return TWCC_SUCCESS;
}

std::uint16_t SaneSource::DescribeResolution(std::uint16_t cap, Capability* out) {
    sane::OptionInfo o;
    const char* name = cap == ICAP_XRESOLUTION ? "x-resolution" : "y-resolution";
    if (!device_->FindOption(name, &o) && !device_->FindOption("resolution", &o)) return TWCC_CAPUNSUPPORTED;
    double x = 0, y = 0;
    device_->GetResolution(&x, &y);
    const double now = cap == ICAP_XRESOLUTION ? x : y;
    const double def = cap == ICAP_XRESOLUTION ? defaults_.xDpi : defaults_.yDpi;
    Capability c;
    c.cap = cap;
    c.itemType = TWTY_FIX32;
    c.support = o.settable ? TWQC_ALL : TWQC_READ_ONLY;
    if (o.constraint == sane::ConstraintKind::Range) {
        c.conType = TWON_RANGE;
        const double step = o.quant > 0 ? o.quant : (o.type == sane::ValueType::Int ? 1.0 : 1.0 / 65536);
        c.items = {CapItem::Of(FixOf(o.min)), CapItem::Of(FixOf(o.max)), CapItem::Of(FixOf(step)),
                   CapItem::Of(FixOf(def)), CapItem::Of(FixOf(now))};
    } else if (o.constraint == sane::ConstraintKind::WordList && !o.words.empty()) {
        c.conType = TWON_ENUMERATION;
        for (std::size_t i = 0; i < o.words.size(); ++i) {
            c.items.push_back(CapItem::Of(FixOf(o.words[i])));
            if (o.words[i] == now) c.currentIndex = static_cast<std::uint32_t>(i);
            if (o.words[i] == def) c.defaultIndex = static_cast<std::uint32_t>(i);
        }
    } else {
        c.conType = TWON_ONEVALUE;
        c.items = {CapItem::Of(FixOf(now))};
    }
    *out = std::move(c);
    return TWCC_SUCCESS;
}

std::uint16_t SaneSource::SetResolution(std::uint16_t cap, std::int32_t fix, bool* rounded) {
    double x = 0, y = 0;
    device_->GetResolution(&x, &y);
    const double want = Unfix(fix);
    if (want <= 0) return TWCC_BADVALUE;
    if (cap == ICAP_XRESOLUTION)
        x = want;
    else
        y = want;
    double gotX = 0, gotY = 0;
    const Status s = device_->SetResolution(x, y, &gotX, &gotY);
    if (s == Status::Inval) return TWCC_BADVALUE;
    if (s != Status::Good) return ConditionOf(s);
    const double got = cap == ICAP_XRESOLUTION ? gotX : gotY;
    *rounded = FixOf(got) != fix;
    return TWCC_SUCCESS;
}

std::uint16_t SaneSource::Get(std::uint16_t cap, Capability* out) {
    switch (cap) {
    case ICAP_PIXELTYPE: {
        Capability c;
        c.cap = cap;
        c.conType = TWON_ENUMERATION;
        c.itemType = TWTY_UINT16;
        c.support = TWQC_ALL;
        const std::uint16_t now = PixelTypeNow();
        const std::vector<std::uint16_t> types = PixelTypes();
        std::uint16_t def = TWPT_GRAY;
        if (defaults_.haveMode)
            def = KindOf(defaults_.mode) == ModeKind::Color                             ? TWPT_RGB
                  : KindOf(defaults_.mode) == ModeKind::LineArt || defaults_.depth == 1 ? TWPT_BW
                                                                                        : TWPT_GRAY;
        for (std::size_t i = 0; i < types.size(); ++i) {
            c.items.push_back(CapItem::Of(types[i]));
            if (types[i] == now) c.currentIndex = static_cast<std::uint32_t>(i);
            if (types[i] == def) c.defaultIndex = static_cast<std::uint32_t>(i);
        }
        if (c.items.empty()) c = Capability::One(cap, TWTY_UINT16, CapItem::Of(now));
        *out = std::move(c);
        return TWCC_SUCCESS;
    }
    case ICAP_BITDEPTH: {
        const std::uint16_t t = PixelTypeNow();
        *out = Capability::One(cap, TWTY_UINT16, CapItem::Of(t == TWPT_RGB ? 24 : t == TWPT_GRAY ? 8 : 1));
        out->support = TWQC_READ_ONLY;
        return TWCC_SUCCESS;
    }
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: return DescribeResolution(cap, out);
    case ICAP_SUPPORTEDSIZES: {
        double bedW = 0, bedH = 0;
        const bool bed = BedSize(&bedW, &bedH);
        sane::Device::Area a;
        device_->GetArea(&a);
        Capability c;
        c.cap = cap;
        c.conType = TWON_ENUMERATION;
        c.itemType = TWTY_UINT16;
        c.support = TWQC_ALL;
        c.items.push_back(CapItem::Of(TWSS_NONE));
        for (const Paper& p : kPapers) {
            if (!bed || p.width > bedW + 1e-6 || p.height > bedH + 1e-6) continue;
            c.items.push_back(CapItem::Of(p.code));
            const bool here = std::fabs(a.left) < 0.5 && std::fabs(a.top) < 0.5 && std::fabs(a.right - p.width) < 0.5 &&
                              std::fabs(a.bottom - p.height) < 0.5;
            if (here) c.currentIndex = static_cast<std::uint32_t>(c.items.size() - 1);
        }
        *out = std::move(c);
        return TWCC_SUCCESS;
    }
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT: {
        double w = 0, h = 0;
        if (!BedSize(&w, &h)) return TWCC_CAPUNSUPPORTED;
        *out = Capability::One(cap, TWTY_FIX32, CapItem::Of(InchesFix(cap == ICAP_PHYSICALWIDTH ? w : h)));
        out->support = TWQC_READ_ONLY;
        return TWCC_SUCCESS;
    }
    case CAP_FEEDERENABLED:
        if (FeederSource().empty()) return TWCC_CAPUNSUPPORTED;
        *out = Capability::One(cap, TWTY_BOOL, CapItem::Of(FeederEnabled() ? 1 : 0));
        out->support = TWQC_ALL;
        return TWCC_SUCCESS;
    default: return TWCC_CAPUNSUPPORTED;
    }
}

std::uint16_t SaneSource::Set(const Capability& value, bool* rounded) {
    *rounded = false;
    const CapItem* item = CurrentItem(value);
    if (!item) return TWCC_BADVALUE;
    switch (value.cap) {
    case ICAP_PIXELTYPE: return SetPixelType(static_cast<std::uint16_t>(item->number), rounded);
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: return SetResolution(value.cap, item->number, rounded);
    case ICAP_SUPPORTEDSIZES: {
        double w = 0, h = 0;
        if (!BedSize(&w, &h)) return TWCC_BADVALUE;
        sane::Device::Area want{0, 0, w, h};
        if (item->number != TWSS_NONE) {
            const Paper* paper = nullptr;
            for (const Paper& p : kPapers)
                if (p.code == item->number) paper = &p;
            if (!paper || paper->width > w + 1e-6 || paper->height > h + 1e-6) return TWCC_BADVALUE;
            want.right = paper->width;
            want.bottom = paper->height;
        }
        sane::Device::Area got;
        const Status s = device_->SetArea(want, &got);
        if (s != Status::Good) return ConditionOf(s);
        *rounded = std::fabs(got.right - want.right) > 1e-3 || std::fabs(got.bottom - want.bottom) > 1e-3;
        return TWCC_SUCCESS;
    }
    case CAP_FEEDERENABLED: {
        const std::string to = item->number ? FeederSource() : FlatbedSource();
        if (to.empty()) return TWCC_BADVALUE;
        sane::SetResult r;
        const Status s = device_->Set("source", sane::OptionValue::Text(to), &r);
        return s == Status::Good ? std::uint16_t{TWCC_SUCCESS} : ConditionOf(s);
    }
    case ICAP_BITDEPTH:
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT: return TWCC_CAPBADOPERATION;
    default: return TWCC_CAPUNSUPPORTED;
    }
}

std::uint16_t SaneSource::Reset(std::uint16_t cap) {
    sane::SetResult r;
    switch (cap) {
    case ICAP_PIXELTYPE:
        if (defaults_.haveMode) device_->Set("mode", sane::OptionValue::Text(defaults_.mode), &r);
        if (defaults_.haveDepth) device_->Set("depth", sane::OptionValue::Number(defaults_.depth), &r);
        return TWCC_SUCCESS;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
        double x = 0, y = 0, gx = 0, gy = 0;
        device_->GetResolution(&x, &y);
        (cap == ICAP_XRESOLUTION ? x : y) = cap == ICAP_XRESOLUTION ? defaults_.xDpi : defaults_.yDpi;
        device_->SetResolution(x, y, &gx, &gy);
        return TWCC_SUCCESS;
    }
    case ICAP_SUPPORTEDSIZES: return ResetFrame();
    case CAP_FEEDERENABLED:
        if (FeederSource().empty()) return TWCC_CAPUNSUPPORTED;
        if (defaults_.haveSource) device_->Set("source", sane::OptionValue::Text(defaults_.source), &r);
        return TWCC_SUCCESS;
    case ICAP_BITDEPTH:
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT: return TWCC_CAPBADOPERATION;
    default: return TWCC_CAPUNSUPPORTED;
    }
}

std::uint16_t SaneSource::GetFrame(Frame* out) {
    sane::Device::Area a;
    const Status s = device_->GetArea(&a);
    if (s != Status::Good) return ConditionOf(s);
    *out = {InchesFix(a.left), InchesFix(a.top), InchesFix(a.right), InchesFix(a.bottom)};
    return TWCC_SUCCESS;
}

std::uint16_t SaneSource::SetFrame(const Frame& f, bool* rounded) {
    sane::Device::Area want{MmOf(f.left), MmOf(f.top), MmOf(f.right), MmOf(f.bottom)}, got;
    const Status s = device_->SetArea(want, &got);
    if (s == Status::Inval) return TWCC_BADVALUE;
    if (s != Status::Good) return ConditionOf(s);
    *rounded = InchesFix(got.left) != f.left || InchesFix(got.top) != f.top || InchesFix(got.right) != f.right ||
               InchesFix(got.bottom) != f.bottom;
    return TWCC_SUCCESS;
}

std::uint16_t SaneSource::ResetFrame() {
    sane::Device::Area got;
    const Status s = device_->SetArea(defaults_.area, &got);
    return s == Status::Good ? std::uint16_t{TWCC_SUCCESS} : ConditionOf(s);
}

// ---------------------------------------------------------------- pages

std::uint16_t SaneSource::StartPage(PageShape* shape, bool* noDocuments) {
    *noDocuments = false;
    carry_.clear();
    carryAt_ = 0;
    ended_ = false;
    const Status s = device_->Start(&params_);
    if (s == Status::NoDocs) {
        *noDocuments = true;
        return TWCC_SUCCESS;
    }
    if (s != Status::Good) {
        ProxyLog("sane: starting the scan failed: " + StatusText(s));
        device_->Cancel();
        return ConditionOf(s);
    }
    scanning_ = true;
    lineArt_ = params_.depth == 1;
    double x = 0, y = 0;
    device_->GetResolution(&x, &y);
    shape->pixelType = params_.format == sane::Format::Rgb ? TWPT_RGB : lineArt_ ? TWPT_BW : TWPT_GRAY;
    shape->bitsPerPixel = params_.format == sane::Format::Rgb ? 24 : lineArt_ ? 1 : 8;
    shape->width = static_cast<std::uint32_t>(params_.pixelsPerLine);
    shape->height = params_.lines;
    shape->xDpi = static_cast<std::uint32_t>(std::lround(x));
    shape->yDpi = static_cast<std::uint32_t>(std::lround(y));
    shape->page = shape->seed = 0;
    if (shape->RowBytes() > static_cast<std::uint32_t>(params_.bytesPerLine)) {
        ProxyLog("sane: the device's rows are shorter than its pixels need");
        device_->Cancel();
        return TWCC_OPERATIONERROR;
    }
    return TWCC_SUCCESS;
}

ReadStatus SaneSource::Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc) {
    *got = 0;
    const std::size_t line = static_cast<std::size_t>(params_.bytesPerLine);
    const std::size_t row = (static_cast<std::size_t>(params_.pixelsPerLine) * (params_.format == sane::Format::Rgb ? 24
                                                                                : lineArt_                          ? 1
                                                                                           : 8) +
                             7) /
                            8;
    if (carryAt_ >= carry_.size() && !ended_) {
        // Whole device rows into the carry; a row's bytes past its pixels
        // (padding, "wasted" pixels) are dropped when handed out.
        const std::size_t rows = std::max<std::size_t>(1, (256 * 1024) / (line ? line : 1));
        carry_.resize(rows * line);
        std::size_t n = 0;
        const Status s = device_->Read(carry_.data(), carry_.size(), &n);
        carry_.resize(s == Status::Good ? n : 0);
        carryAt_ = 0;
        if (s == Status::Eof) {
            ended_ = true;
        } else if (s != Status::Good) {
            ProxyLog("sane: reading the page failed: " + StatusText(s));
            *cc = ConditionOf(s);
            return ReadStatus::Failed;
        }
    }
    // Hand out trimmed rows; carryAt_ counts bytes of trimmed rows.
    while (*got < max && carryAt_ < (carry_.size() / line) * row) {
        const std::size_t r = carryAt_ / row, c = carryAt_ % row;
        std::size_t take = std::min<std::size_t>(row - c, max - *got);
        const std::uint8_t* src = carry_.data() + r * line + c;
        for (std::size_t i = 0; i < take; ++i)
            buffer[*got + i] = lineArt_ ? static_cast<std::uint8_t>(~src[i]) : src[i];
        *got += static_cast<std::uint32_t>(take);
        carryAt_ += take;
    }
    if (carryAt_ >= (carry_.size() / line) * row) {
        carry_.clear();
        carryAt_ = 0;
    }
    return ended_ && carry_.empty() ? ReadStatus::EndOfPage : ReadStatus::Data;
}

void SaneSource::EndPage(bool abandoned) {
    if (abandoned && scanning_) {
        device_->Cancel();
        scanning_ = false;
    }
    carry_.clear();
    carryAt_ = 0;
}

void SaneSource::EndBatch() {
    device_->Cancel();
    scanning_ = false;
}

}  // namespace orvan::refproxy
