/*
 * Lists, opens and drives scanners through SANE and presents them in TWAIN terms. The back-end
 * starts the library layer on first use, and Open hands out a source with the configured options
 * already applied and its defaults recorded. Capability and frame calls are then translated into
 * device options, with units and codes converted both ways. Each option an application negotiates
 * is remembered, so that configured settings reapplied after an option reload do not overwrite it.
 * A page runs from StartPage through repeated Read calls to EndPage, sharing the scan parameters
 * and a carry buffer; EndBatch cancels the device.
 */
#include "sane_source.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "protocol/twain_data.h"
#include "twain/twain_caps.h"
#include "proxy/proxy_log.h"

namespace orvan::refproxy {

using namespace twain;
using sane::Status;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
// Lowers only the text, so the part must be passed in lower case or it will not match.
bool Has(const std::string& text, const char* part) { return Lower(text).find(part) != std::string::npos; }

// SANE's mode names are the backend's own; these are the usual words.
enum class ModeKind { Other, Color, Gray, LineArt };
// The order of the tests decides for names with several of the words: colour wins over gray, gray
// over line art. "Black & White" ends up as LineArt through "black", while "Halftone" matches
// nothing and is Other.
ModeKind KindOf(const std::string& mode) {
    if (Has(mode, "color") || Has(mode, "colour") || Has(mode, "rgb")) return ModeKind::Color;
    if (Has(mode, "gray") || Has(mode, "grey")) return ModeKind::Gray;
    if (Has(mode, "lineart") || Has(mode, "line art") || Has(mode, "binary") || Has(mode, "black"))
        return ModeKind::LineArt;
    return ModeKind::Other;
}

// 16.16 fixed point carried in one int32, rounded to the nearest step: 8.5 becomes 557056. The
// value must stay below 32768 in magnitude to fit.
std::int32_t FixOf(double v) { return static_cast<std::int32_t>(std::lround(v * 65536.0)); }
double Unfix(std::int32_t f) { return f / 65536.0; }
std::int32_t InchesFix(double mm) { return FixOf(mm / 25.4); }
double MmOf(std::int32_t inchesFix) { return Unfix(inchesFix) * 25.4; }

// Paper sizes offered when the bed holds them, in mm.
struct Paper {
    std::uint16_t code;
    double width, height;
};
// Get offers these in this order after TWSS_NONE, and Set looks codes up in the same table, so a
// new size needs an entry only here.
constexpr Paper kPapers[] = {{TWSS_A4, 210.0, 297.0}, {TWSS_USLETTER, 215.9, 279.4}, {TWSS_A5, 148.0, 210.0}};

// Gives a failed status a condition code that is not zero. Zero is TWCC_SUCCESS, so passing it on
// would make the failure look like a success to the caller.
std::uint16_t ConditionOf(Status s) {
    const sane::TwainOutcome o = sane::ToTwain(s);
    return o.conditionCode == 0 ? std::uint16_t{TWCC_OPERATIONERROR} : o.conditionCode;
}

std::string StatusText(Status s) { return sane::StatusName(s); }

// Six significant digits without trailing zeros, so 300.0 gives "300". NoteNegotiated compares
// this text with the setting as written, so "300.0" in the settings counts as different.
std::string FormatNumber(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- back-end

SaneBackend::SaneBackend(SaneOptionSettings options, const sane::Limits& limits)
    : options_(std::move(options)), limits_(limits) {}

// Shutdown does its work once, so an explicit call before destruction does no harm.
SaneBackend::~SaneBackend() { Shutdown(); }

// Returns the running layer, or null when the library cannot be used. Devices and Open both come
// through here, so whichever is called first pays for the start.
sane::Layer* SaneBackend::Started() {
    // Once shut down, the layer must not be used or started again, even though the pointer is
    // still held.
    if (shutDown_) return nullptr;
    // The layer object is kept even when the library is unavailable, so neither the attempt nor
    // its log line is repeated on later calls.
    if (!layer_) {
        layer_ = sane::Layer::Start("libsane.so.1", limits_);
        if (layer_->Wedged())
            ProxyLog("sane: sane_init did not come back within " + FormatNumber(limits_.callMs / 1000.0) +
                     " s; the proxy ends once this request is answered");
        else if (!layer_->Available())
            ProxyLog("sane: libsane.so.1 is not available here; no SANE devices");
    }
    return layer_->Available() ? layer_.get() : nullptr;
}

// An empty list stands for no library, a failed listing and no devices alike; the log tells them
// apart.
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

// Opens a device by the name that Devices listed. On failure the result is null and *cc says why:
// TWCC_NODS when the library is unavailable or does not accept the name (Inval), otherwise the
// code for the status.
std::unique_ptr<Source> SaneBackend::Open(const std::string& productName, std::uint16_t* cc) {
    sane::Layer* layer = Started();
    if (!layer) {
        *cc = TWCC_NODS;
        return nullptr;
    }
    std::unique_ptr<sane::Device> device;
    const Status s = layer->Open(productName, &device);
    if (s != Status::Good || !device) {
        ProxyLog("sane: opening \"" + productName + "\" failed: " + StatusText(s) +
                 (layer->Wedged() ? std::string(" (libsane did not come back; the proxy ends)") : std::string()));
        *cc = s == Status::Inval ? std::uint16_t{TWCC_NODS} : ConditionOf(s);
        return nullptr;
    }
    auto source = std::make_unique<SaneSource>(std::move(device), options_);
    // The settings must come before the defaults: TakeDefaults reads back what the device holds
    // now, so a later Reset returns to the configured state and not to the device's factory one.
    source->ApplySettings(true);
    source->TakeDefaults();
    return source;
}

// Ends the layer if it was ever started and remembers how that went. Later calls skip the layer
// and return the same answer. shutDown_ is set in either case, so a back-end that was not used yet
// cannot be started afterwards.
bool SaneBackend::Shutdown() {
    if (!shutDown_ && layer_) {
        clean_ = layer_->Shutdown();
        if (!clean_) ProxyLog("sane: libsane did not end in time; the proxy ends at once");
    }
    shutDown_ = true;
    return clean_;
}

// ---------------------------------------------------------------- source

SaneSource::SaneSource(std::unique_ptr<sane::Device> device, SaneOptionSettings settings)
    : device_(std::move(device)), settings_(std::move(settings)) {}

// Puts the configured options on the device, at open and again from SetForCap after a set that
// reloaded the option list. Refusals are logged and ignored, so a bad setting does not stop the
// source from opening.
void SaneSource::ApplySettings(bool atOpen) {
    // A call made while settings are being applied returns at once, so the passes below cannot
    // nest.
    if (applying_) return;
    applying_ = true;
    // The mode first: most options depend on it. Then in file order; one
    // that is inactive now is tried again once another has been set.
    std::vector<std::pair<std::string, std::string>> left;
    for (const auto& kv : settings_)
        if (kv.first == sane::OPTION_MODE) left.push_back(kv);
    for (const auto& kv : settings_)
        if (kv.first != sane::OPTION_MODE) left.push_back(kv);
    // What the application has negotiated outranks the settings. Without this filter a reload
    // would put the configured value back over the negotiated one.
    left.erase(std::remove_if(left.begin(), left.end(),
                              [&](const auto& kv) {
                                  return std::find(negotiated_.begin(), negotiated_.end(), kv.first) !=
                                         negotiated_.end();
                              }),
               left.end());
    // Each pass tries what is left, and another follows only if something was set. If A becomes
    // active through B, pass one leaves A and sets B, and pass two sets A. A successful set also
    // removes its entry, so the passes come to an end.
    for (bool progress = true; progress && !left.empty();) {
        progress = false;
        for (auto it = left.begin(); it != left.end();) {
            const auto& [name, value] = *it;
            sane::SetResult r;
            const Status set = device_->SetFromText(name, value, &r);
            // Not active at the moment, so it stays in the list for the next pass. Any other
            // result, a refusal included, is final and removes the entry below.
            if (set == Status::NoOption) {
                ++it;
                continue;
            }
            if (set != Status::Good)
                ProxyLog("settings: sane.option." + name + " = " + value + " was refused by the device: " +
                         StatusText(set) + " (ignored)");
            else if (r.inexact)
                ProxyLog("settings: sane.option." + name + " = " + value + ": the device rounded it");
            else if (!atOpen && std::find(inactive_.begin(), inactive_.end(), name) != inactive_.end())
                ProxyLog("settings: sane.option." + name + " = " + value +
                         " taken again after the device's options changed");
            progress = progress || set == Status::Good;
            // name and value refer into this element, so it may be erased only after their last
            // use.
            it = left.erase(it);
        }
    }
    // Replaced only now because the loop above still needs the previous run's names, to report a
    // setting that was inactive before and has been taken this time.
    inactive_.clear();
    for (const auto& [name, value] : left) {
        inactive_.push_back(name);
        // After a reload an option of another mode is expected to be inactive.
        if (atOpen)
            ProxyLog("settings: sane.option." + name + " = " + value +
                     " was not taken: the device has no such option active (" + StatusText(Status::NoOption) +
                     "; ignored)");
    }
    applying_ = false;
}

// Records that the application owns this option from now on, which keeps ApplySettings off it. The
// option is recorded even when no setting names it; a line is logged only when a setting exists
// and its text differs.
void SaneSource::NoteNegotiated(const char* cap, const char* option, const std::string& value) {
    if (std::find(negotiated_.begin(), negotiated_.end(), option) == negotiated_.end()) negotiated_.push_back(option);
    for (const auto& [name, setting] : settings_)
        if (name == option && setting != value)
            ProxyLog(std::string("negotiation: ") + cap + " sets " + option + " = " + value +
                     " over the setting sane.option." + name + " = " + setting);
}

// An area is four options to SANE, so all four are marked; leaving one out would let a reload move
// that single edge. The values are those the device reported back, not those asked for.
void SaneSource::NoteArea(const char* cap, const sane::Device::Area& got) {
    NoteNegotiated(cap, sane::OPTION_TL_X, FormatNumber(got.left));
    NoteNegotiated(cap, sane::OPTION_TL_Y, FormatNumber(got.top));
    NoteNegotiated(cap, sane::OPTION_BR_X, FormatNumber(got.right));
    NoteNegotiated(cap, sane::OPTION_BR_Y, FormatNumber(got.bottom));
}

// Sets one option on behalf of a capability. Its callers read the device state again afterwards,
// because the device may round the value and a reload may change other options.
Status SaneSource::SetForCap(const char* cap, const char* option, const sane::OptionValue& value) {
    sane::SetResult r;
    const Status s = device_->Set(option, value, &r);
    const std::string text = value.numbers.empty() ? value.text : FormatNumber(value.numbers[0]);
    if (s != Status::Good) {
        ProxyLog(std::string("negotiation: ") + cap + ": the device refused " + option + " = " + text + ": " +
                 StatusText(s));
        return s;
    }
    // Must come before ApplySettings: the reapplied settings skip negotiated options, and this one
    // has to be among them or its configured value would replace the one just set.
    NoteNegotiated(cap, option, text);
    if (r.reloadedOptions) ApplySettings(false);
    return s;
}

// Records the state that Reset, ResetFrame and the default values in Get go back to. Options the
// device lacks leave their have flag alone, and Reset then does not touch them.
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
    // The feeder capability is listed only when one of the sources reads as a feeder. FeederSource
    // is not a const member, hence the cast.
    sane::OptionInfo o;
    if (const_cast<SaneSource*>(this)->device_->FindOption("source", &o) &&
        !const_cast<SaneSource*>(this)->FeederSource().empty())
        caps.push_back(CAP_FEEDERENABLED);
    return caps;
}

// Returns the first source in the device's order whose name reads as a feeder, or an empty string
// when there is none. From "Flatbed", "ADF Front", "ADF Duplex" it picks "ADF Front".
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
    // No name says flatbed, so take the first one that is not the feeder: "Normal" from "Normal"
    // and "ADF".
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

// Takes the bed from the upper limits of the bottom-right corner, in mm. This works only if both
// are ranges; otherwise it returns false and leaves the outputs untouched, which callers treat as
// a device without a known bed.
bool SaneSource::BedSize(double* widthMm, double* heightMm) {
    sane::OptionInfo x, y;
    if (!device_->FindOption("br-x", &x) || !device_->FindOption("br-y", &y)) return false;
    if (x.constraint != sane::ConstraintKind::Range || y.constraint != sane::ConstraintKind::Range) return false;
    *widthMm = x.max;
    *heightMm = y.max;
    return true;
}

// Builds the offered types from the mode names, in the fixed order black and white, gray, colour.
// Modes of kind Other add nothing, so the list can be empty. A device without a mode option is
// taken as gray.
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

// Reads the type from the device instead of keeping it, since a reload can change it. A colour or
// line-art mode decides at once; a gray or unknown one goes on to the depth, so "Gray" at depth 1
// is TWPT_BW.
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
    // Without a mode option only the frame format can tell colour from gray.
    if (!haveMode && device_->GetParameters(&p) == Status::Good && p.format == sane::Format::Rgb) return TWPT_RGB;
    return TWPT_GRAY;
}

// Sets the mode first and the depth after it, since the depth may depend on the mode. A type that
// is not offered is refused before anything is changed. *rounded comes from reading the type back,
// so it also catches a device that settled on something else.
std::uint16_t SaneSource::SetPixelType(std::uint16_t type, bool* rounded) {
    const std::vector<std::uint16_t> offered = PixelTypes();
    if (std::find(offered.begin(), offered.end(), type) == offered.end()) return TWCC_BADVALUE;
    // A 16-bit depth stays through a change between gray and colour.
    const std::uint16_t before = PixelTypeNow();
    // Must be worked out before the mode changes, while the old depth can still be read. Going
    // from colour at 48 bits to gray gives true if gray offers 16 bits; from 24 bits it gives
    // false, and the depth becomes 8 a sample.
    const bool wide = type != TWPT_BW && BitDepthNow() == (before == TWPT_RGB ? 48 : 16) && BitDepths(type).size() > 1;
    sane::OptionInfo mode, depth;
    std::string chosen, lineArt;
    if (device_->FindOption("mode", &mode)) {
        for (const std::string& m : mode.strings) {
            const ModeKind k = KindOf(m);
            if (k == ModeKind::LineArt && lineArt.empty()) lineArt = m;
            // The first name of the right kind wins. For black and white this picks a gray mode,
            // to be used at depth 1 if the device has no line-art mode.
            if (chosen.empty() &&
                ((type == TWPT_RGB && k == ModeKind::Color) || (type != TWPT_RGB && k == ModeKind::Gray)))
                chosen = m;
        }
        if (type == TWPT_BW && !lineArt.empty()) chosen = lineArt;
        const Status s = SetForCap("ICAP_PIXELTYPE", "mode", sane::OptionValue::Text(chosen));
        if (s != Status::Good) return ConditionOf(s);
    }
    // 8 bits a sample for gray and colour unless 16 was in use, 1 for black
    // and white from gray.
    if (device_->FindOption("depth", &depth) && chosen != lineArt) {
        const double want = type == TWPT_BW ? 1.0 : wide ? 16.0 : 8.0;
        // If the wanted depth is not in the list, the last one listed is used: 12 when 8 is wanted
        // from 1 and 12. A device that lists no depths gets the wanted value as it is.
        double pick = want;
        if (std::find(depth.words.begin(), depth.words.end(), want) == depth.words.end())
            pick = depth.words.empty() ? want : depth.words.back();
        const Status s = SetForCap("ICAP_PIXELTYPE", "depth", sane::OptionValue::Number(pick));
        if (s != Status::Good) return ConditionOf(s);
    }
    *rounded = PixelTypeNow() != type;
    return TWCC_SUCCESS;
}

// Bits per pixel, not per sample: 24 and perhaps 48 for colour, 8 and perhaps 16 for gray, 1 for
// black and white. The first entry must stay the default, because Get points at index 0 and Reset
// sets front().
std::vector<std::uint16_t> SaneSource::BitDepths(std::uint16_t type) {
    if (type == TWPT_BW) return {1};
    const std::uint16_t samples = type == TWPT_RGB ? 3 : 1;
    std::vector<std::uint16_t> out = {static_cast<std::uint16_t>(8 * samples)};
    sane::OptionInfo depth;
    if (device_->FindOption("depth", &depth) &&
        std::find(depth.words.begin(), depth.words.end(), 16.0) != depth.words.end())
        out.push_back(static_cast<std::uint16_t>(16 * samples));
    return out;
}

std::uint16_t SaneSource::BitDepthNow() {
    const std::uint16_t type = PixelTypeNow();
    if (type == TWPT_BW) return 1;
    const std::uint16_t samples = type == TWPT_RGB ? 3 : 1;
    sane::OptionValue depth;
    // Only a depth of exactly 16 counts as wide; any other, or none, is reported as 8 bits a
    // sample.
    const bool wide = device_->Get("depth", &depth) == Status::Good && !depth.numbers.empty() && depth.numbers[0] == 16;
    return static_cast<std::uint16_t>((wide ? 16 : 8) * samples);
}

std::uint16_t SaneSource::SetBitDepth(std::uint16_t bits, bool* rounded) {
    const std::uint16_t type = PixelTypeNow();
    const std::vector<std::uint16_t> offered = BitDepths(type);
    if (std::find(offered.begin(), offered.end(), bits) == offered.end()) return TWCC_BADVALUE;
    if (type != TWPT_BW) {
        // The option counts bits per sample, so 48 bits of colour become 16. The division leaves
        // no remainder, because colour offers only 24 and 48.
        const double sample = bits / (type == TWPT_RGB ? 3 : 1);
        const Status s = SetForCap("ICAP_BITDEPTH", "depth", sane::OptionValue::Number(sample));
        if (s != Status::Good) return ConditionOf(s);
    }
    *rounded = BitDepthNow() != bits;
    return TWCC_SUCCESS;
}

std::uint16_t SaneSource::DescribeResolution(std::uint16_t cap, Capability* out) {
    sane::OptionInfo o;
    const char* name = cap == ICAP_XRESOLUTION ? "x-resolution" : "y-resolution";
    // The axis's own option is preferred; a device with one resolution for both axes answers
    // either capability from that.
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
        // A range needs a step. When the device names none, whole numbers step by 1 and fractional
        // ones by 1/65536, which is the smallest fixed-point step and comes out as 1.
        const double step = o.quant > 0 ? o.quant : (o.type == sane::ValueType::Int ? 1.0 : 1.0 / 65536);
        c.items = {CapItem::Of(FixOf(o.min)), CapItem::Of(FixOf(o.max)), CapItem::Of(FixOf(step)),
                   CapItem::Of(FixOf(def)), CapItem::Of(FixOf(now))};
    } else if (o.constraint == sane::ConstraintKind::WordList && !o.words.empty()) {
        c.conType = TWON_ENUMERATION;
        for (std::size_t i = 0; i < o.words.size(); ++i) {
            c.items.push_back(CapItem::Of(FixOf(o.words[i])));
            // An index moves only on an exact match, so a value outside the list leaves it as it
            // was.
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

// The device takes both axes together, so the current pair is read first and only the requested
// one replaced; the other is sent back as it stood.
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
    const char* capName = cap == ICAP_XRESOLUTION ? "ICAP_XRESOLUTION" : "ICAP_YRESOLUTION";
    if (s != Status::Good) {
        ProxyLog(std::string("negotiation: ") + capName + ": the device refused resolution " + FormatNumber(want) +
                 ": " + StatusText(s));
        return s == Status::Inval ? std::uint16_t{TWCC_BADVALUE} : ConditionOf(s);
    }
    const double got = cap == ICAP_XRESOLUTION ? gotX : gotY;
    // All three names are marked, whichever of them the device has, so that no resolution setting
    // comes back over the negotiated value on a reload.
    for (const char* option : {sane::OPTION_RESOLUTION, sane::OPTION_X_RESOLUTION, sane::OPTION_Y_RESOLUTION})
        NoteNegotiated(capName, option, FormatNumber(got));
    *rounded = FixOf(got) != fix;
    return TWCC_SUCCESS;
}

// Reads the device anew on each call, so the answer follows reloads and rounding. *out is written
// only on success.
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
        // Colour is tested first and the depth last: a gray mode recorded at depth 1 makes black
        // and white the default, as it does in PixelTypeNow. Without a recorded mode the default
        // is gray.
        if (defaults_.haveMode)
            def = KindOf(defaults_.mode) == ModeKind::Color                             ? TWPT_RGB
                  : KindOf(defaults_.mode) == ModeKind::LineArt || defaults_.depth == 1 ? TWPT_BW
                                                                                        : TWPT_GRAY;
        for (std::size_t i = 0; i < types.size(); ++i) {
            c.items.push_back(CapItem::Of(types[i]));
            if (types[i] == now) c.currentIndex = static_cast<std::uint32_t>(i);
            if (types[i] == def) c.defaultIndex = static_cast<std::uint32_t>(i);
        }
        // None of the mode names was recognised; the current type is then given as a single value,
        // because an enumeration needs at least one item.
        if (c.items.empty()) c = Capability::One(cap, TWTY_UINT16, CapItem::Of(now));
        *out = std::move(c);
        return TWCC_SUCCESS;
    }
    case ICAP_BITDEPTH: {
        const std::uint16_t type = PixelTypeNow(), now = BitDepthNow();
        const std::vector<std::uint16_t> depths = BitDepths(type);
        Capability c;
        c.cap = cap;
        c.conType = TWON_ENUMERATION;
        c.itemType = TWTY_UINT16;
        c.support = TWQC_ALL;
        for (std::size_t i = 0; i < depths.size(); ++i) {
            c.items.push_back(CapItem::Of(depths[i]));
            if (depths[i] == now) c.currentIndex = static_cast<std::uint32_t>(i);
        }
        c.defaultIndex = 0;  // 8 bits a sample unless asked
        *out = std::move(c);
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
            // The small margin keeps a paper exactly as large as the bed from dropping out through
            // floating-point error. A bed of 210 by 297 mm keeps A4 and A5 and loses US Letter,
            // which is 215.9 wide. Without a bed only TWSS_NONE remains.
            if (!bed || p.width > bedW + 1e-6 || p.height > bedH + 1e-6) continue;
            c.items.push_back(CapItem::Of(p.code));
            // Half a millimetre of slack on each edge lets an area the device rounded still count
            // as the paper: a right edge at 209.8 mm is still A4. If no paper matches, the index
            // is not moved.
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

// Translates one capability into device options. *rounded tells the caller that the device took a
// value other than the one asked for; it starts as false, so branches that do not touch it report
// an exact set.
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
        // No bed (a hand scanner): TWSS_NONE, the one size offered, is the
        // device's own extent, and there is nothing to set.
        if (!BedSize(&w, &h)) return item->number == TWSS_NONE ? std::uint16_t{TWCC_SUCCESS} : std::uint16_t{TWCC_BADVALUE};
        // TWSS_NONE keeps this area, the whole bed; a paper pulls in the right and bottom edges
        // and stays at the top left corner.
        sane::Device::Area want{0, 0, w, h};
        if (item->number != TWSS_NONE) {
            const Paper* paper = nullptr;
            for (const Paper& p : kPapers)
                if (p.code == item->number) paper = &p;
            // The same test as in Get, so a size that was not offered is refused here and not left
            // for the device to cut down.
            if (!paper || paper->width > w + 1e-6 || paper->height > h + 1e-6) return TWCC_BADVALUE;
            want.right = paper->width;
            want.bottom = paper->height;
        }
        sane::Device::Area got;
        const Status s = device_->SetArea(want, &got);
        if (s != Status::Good) {
            ProxyLog("negotiation: ICAP_SUPPORTEDSIZES: the device refused the area: " + StatusText(s));
            return ConditionOf(s);
        }
        NoteArea("ICAP_SUPPORTEDSIZES", got);
        *rounded = std::fabs(got.right - want.right) > 1e-3 || std::fabs(got.bottom - want.bottom) > 1e-3;
        return TWCC_SUCCESS;
    }
    case CAP_FEEDERENABLED: {
        // Any nonzero number means on. Which source stands for on and off is worked out from the
        // names each time, and an empty name means the device has no such source.
        const std::string to = item->number ? FeederSource() : FlatbedSource();
        if (to.empty()) return TWCC_BADVALUE;
        const Status s = SetForCap("CAP_FEEDERENABLED", "source", sane::OptionValue::Text(to));
        return s == Status::Good ? std::uint16_t{TWCC_SUCCESS} : ConditionOf(s);
    }
    case ICAP_BITDEPTH: return SetBitDepth(static_cast<std::uint16_t>(item->number), rounded);
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT: return TWCC_CAPBADOPERATION;
    default: return TWCC_CAPUNSUPPORTED;
    }
}

// Goes back to what TakeDefaults recorded. Most cases set the device directly, not through
// SetForCap, so they neither mark an option as negotiated nor reapply the settings.
std::uint16_t SaneSource::Reset(std::uint16_t cap) {
    sane::SetResult r;
    switch (cap) {
    case ICAP_PIXELTYPE:
        // Mode before depth, as in SetPixelType, because the depth may depend on it.
        if (defaults_.haveMode) device_->Set("mode", sane::OptionValue::Text(defaults_.mode), &r);
        if (defaults_.haveDepth) device_->Set("depth", sane::OptionValue::Number(defaults_.depth), &r);
        return TWCC_SUCCESS;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
        // Both axes are read first so that the one not being reset keeps its present value.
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
    case ICAP_BITDEPTH: {
        bool rounded = false;
        // The first entry is 8 bits a sample, or 1 for black and white, for the type in use now
        // and not the one at open.
        const std::vector<std::uint16_t> depths = BitDepths(PixelTypeNow());
        return SetBitDepth(depths.front(), &rounded);
    }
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

// Converts the frame to mm, sets it and compares what came back in fixed-point inches. A right
// edge of 8.5 inches (557056) is 215.9 mm; if the device settles on 215 mm it reads back as 554734
// and *rounded is set.
std::uint16_t SaneSource::SetFrame(const Frame& f, bool* rounded) {
    sane::Device::Area want{MmOf(f.left), MmOf(f.top), MmOf(f.right), MmOf(f.bottom)}, got;
    const Status s = device_->SetArea(want, &got);
    if (s != Status::Good) {
        ProxyLog("negotiation: DAT_IMAGELAYOUT: the device refused the frame: " + StatusText(s));
        return s == Status::Inval ? std::uint16_t{TWCC_BADVALUE} : ConditionOf(s);
    }
    NoteArea("DAT_IMAGELAYOUT", got);
    *rounded = InchesFix(got.left) != f.left || InchesFix(got.top) != f.top || InchesFix(got.right) != f.right ||
               InchesFix(got.bottom) != f.bottom;
    return TWCC_SUCCESS;
}

// Returns to the area held at open, which may already include configured edges, and not to the
// full bed.
std::uint16_t SaneSource::ResetFrame() {
    sane::Device::Area got;
    const Status s = device_->SetArea(defaults_.area, &got);
    return s == Status::Good ? std::uint16_t{TWCC_SUCCESS} : ConditionOf(s);
}

// ---------------------------------------------------------------- pages

std::uint16_t SaneSource::StartPage(PageShape* shape, bool* noDocuments) {
    *noDocuments = false;
    // Read's state is cleared before anything can fail, so rows or an end mark from the previous
    // page cannot leak into this one.
    carry_.clear();
    carryAt_ = 0;
    ended_ = false;
    rowsOut_ = 0;
    // Asked before the scan starts: a device may refuse option reads while
    // it scans (the test backend answers INVAL).
    double x = 0, y = 0;
    const Status res = device_->GetResolution(&x, &y);
    if (res != Status::Good) ProxyLog("sane: the resolution could not be read: " + StatusText(res));
    const Status s = device_->Start(&params_);
    // An empty feeder is reported through the flag and not as an error; scanning_ is not set,
    // since no page has begun.
    if (s == Status::NoDocs) {
        *noDocuments = true;
        return TWCC_SUCCESS;
    }
    if (s != Status::Good) {
        ProxyLog("sane: starting the scan failed: " + StatusText(s));
        device_->Cancel();
        if (device_->Wedged())
            ProxyLog("sane: libsane did not come back; the proxy ends once this request is answered");
        return ConditionOf(s);
    }
    // Set only once the device has really started. EndPage uses it to decide whether an abandoned
    // page still needs a cancel.
    scanning_ = true;
    // Taken from the parameters of the started scan, not from the options, so that the shape and
    // Read's row arithmetic describe the data that actually arrives.
    lineArt_ = params_.depth == 1;
    wide_ = params_.depth == 16;
    const bool rgb = params_.format == sane::Format::Rgb;
    shape->pixelType = rgb ? TWPT_RGB : lineArt_ ? TWPT_BW : TWPT_GRAY;
    shape->bitsPerPixel = static_cast<std::uint16_t>(lineArt_ ? 1 : (rgb ? 3 : 1) * (wide_ ? 16 : 8));
    shape->width = static_cast<std::uint32_t>(params_.pixelsPerLine);
    // SANE gives -1 lines when the height is not known in advance, as with a hand scanner; it is
    // passed on unchanged.
    shape->height = params_.lines;
    // Zero stands for a resolution that could not be read or is not positive.
    shape->xDpi = x > 0 ? static_cast<std::uint32_t>(std::lround(x)) : 0;
    shape->yDpi = y > 0 ? static_cast<std::uint32_t>(std::lround(y)) : 0;
    shape->page = shape->seed = 0;
    // The layer has checked that the pixels fit the device's rows.
    if (shape->RowBytes() > static_cast<std::uint32_t>(params_.bytesPerLine)) {
        ProxyLog("sane: the device's rows are shorter than its pixels need");
        device_->Cancel();
        return TWCC_OPERATIONERROR;
    }
    return TWCC_SUCCESS;
}

// Hands out up to max bytes of packed rows, refilling the carry from the device when it has run
// out. A call may stop in the middle of a row and the next goes on from there. *cc is set only
// with Failed.
ReadStatus SaneSource::Read(std::uint8_t* buffer, std::uint32_t max, std::uint32_t* got, std::uint16_t* cc) {
    *got = 0;
    const std::size_t line = static_cast<std::size_t>(params_.bytesPerLine);
    const bool rgb = params_.format == sane::Format::Rgb;
    const std::size_t bits = lineArt_ ? 1 : (rgb ? 3 : 1) * (wide_ ? 16 : 8);
    // Rounded up to whole bytes: 2550 one-bit pixels take 319. line is what the device sends for a
    // row, padding included, and may be longer.
    const std::size_t row = (static_cast<std::size_t>(params_.pixelsPerLine) * bits + 7) / 8;
    // At most one device read per call, and none while trimmed rows are still waiting or after the
    // end was seen.
    if (carryAt_ >= carry_.size() && !ended_) {
        // Whole device rows into the carry; a row's bytes past its pixels
        // (padding, "wasted" pixels) are dropped when handed out.
        const std::size_t rows = std::max<std::size_t>(1, (256 * 1024) / (line ? line : 1));
        carry_.resize(rows * line);
        std::size_t n = 0;
        const Status s = device_->Read(carry_.data(), carry_.size(), &n);
        // A status other than Good leaves the carry empty, so no stale bytes are handed out below.
        carry_.resize(s == Status::Good ? n : 0);
        carryAt_ = 0;
        if (s == Status::Eof) {
            ended_ = true;
            if (rowsOut_ == 0) {
                // A page without a row is no page: both transfers fail alike.
                ProxyLog("sane: the device ended the page before its first row");
                *cc = TWCC_OPERATIONERROR;
                return ReadStatus::Failed;
            }
        } else if (s == Status::Cancelled) {
            ProxyLog("sane: the device cancelled the page");
            return ReadStatus::Cancelled;
        } else if (s != Status::Good) {
            ReportReadFailure(s);
            *cc = sane::ToTwain(s, true).conditionCode;
            // Failed must not carry a success code, and the table may give one for this status.
            if (*cc == TWCC_SUCCESS) *cc = TWCC_OPERATIONERROR;
            return ReadStatus::Failed;
        }
    }
    // Hand out trimmed rows; carryAt_ counts bytes of trimmed rows.
    const std::size_t lastBits = (static_cast<std::size_t>(params_.pixelsPerLine) * bits) % 8;
    // Keeps the pixel bits of a row's last byte: 2550 pixels leave 6 bits over, so the mask is
    // 0xFF shifted by 2, or 0xFC. With nothing left over the whole byte counts.
    const std::uint8_t lastMask = static_cast<std::uint8_t>(lastBits == 0 ? 0xFF : 0xFF << (8 - lastBits));
    // The limit is in trimmed bytes too: whole device lines in the carry times the trimmed row
    // length.
    while (*got < max && carryAt_ < (carry_.size() / line) * row) {
        // Turns the trimmed position into a device one. With 319-byte rows in 320-byte lines,
        // position 700 is row 2, byte 62, and so lies at 702 in the carry.
        const std::size_t r = carryAt_ / row, c = carryAt_ % row;
        // Stops at the end of the row, so a copy does not cross the padding, and at the caller's
        // limit.
        std::size_t take = std::min<std::size_t>(row - c, max - *got);
        const std::uint8_t* src = carry_.data() + r * line + c;
        std::uint8_t* dst = buffer + *got;
        if (lineArt_) {
            // SANE's line art uses 1 for black, so each bit is flipped.
            for (std::size_t i = 0; i < take; ++i) dst[i] = static_cast<std::uint8_t>(~src[i]);
            // TWAIN's 1 is white; the bits past the last pixel stay 0.
            if (c + take == row) dst[take - 1] &= lastMask;
        } else {
            std::memcpy(dst, src, take);
        }
        *got += static_cast<std::uint32_t>(take);
        carryAt_ += take;
        // Counts completed rows only; the end-of-page check above uses it to tell an empty page
        // from a finished one.
        if (c + take == row) ++rowsOut_;
    }
    // The carry is emptied as soon as it is used up, because the return below takes an empty carry
    // as nothing left.
    if (carryAt_ >= (carry_.size() / line) * row) {
        carry_.clear();
        carryAt_ = 0;
    }
    // The device reports its end only on a read after the last row. The final rows therefore go
    // out as Data, and the next call returns EndOfPage with no bytes.
    return ended_ && carry_.empty() ? ReadStatus::EndOfPage : ReadStatus::Data;
}

void SaneSource::ReportReadFailure(Status s) {
    if (s == Status::Stalled) {
        ProxyLog("sane: the device gave nothing for " + FormatNumber(device_->Bounds().stallMs / 1000.0) +
                 " s; the page is cancelled");
    } else {
        ProxyLog("sane: reading the page failed: " + StatusText(s));
    }
    // The page cannot go on after these, so it is cancelled here; clearing scanning_ keeps EndPage
    // from cancelling it a second time. After other failures the cancel is left to EndPage or
    // EndBatch.
    if (s == Status::Stalled || s == Status::TimedOut || s == Status::TooLarge) {
        device_->Cancel();
        scanning_ = false;
    }
    if (device_->Wedged())
        ProxyLog("sane: libsane did not come back from the cancel; the proxy ends once this request is answered");
}

// A page that ended normally is not cancelled, because in SANE the cancel ends the whole feeder
// run and the next page could not follow. Rows still in the carry are dropped either way.
void SaneSource::EndPage(bool abandoned) {
    if (abandoned && scanning_) {
        device_->Cancel();
        scanning_ = false;
    }
    carry_.clear();
    carryAt_ = 0;
}

// Cancels whether or not a page is running: SANE wants it after the last page too, and a feeder
// that ran empty leaves scanning_ saying nothing about that.
void SaneSource::EndBatch() {
    device_->Cancel();
    scanning_ = false;
}

}  // namespace orvan::refproxy
