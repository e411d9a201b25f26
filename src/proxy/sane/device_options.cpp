// Option descriptors and values of an open device, on the worker thread.
#include <cmath>
#include <cstring>

#include "device_state.h"

namespace orvan::refproxy::sane {

namespace {
// The device's count includes option 0, so at most 4095 descriptors are kept.
constexpr SANE_Int kMaxOptions = 4096;

// An unknown type becomes Group, which keeps it out of use: Find skips groups, GetValue reads
// nothing for them and SetValue refuses them.
ValueType TypeOf(SANE_Value_Type t) {
    switch (t) {
    case SANE_TYPE_BOOL: return ValueType::Bool;
    case SANE_TYPE_INT: return ValueType::Int;
    case SANE_TYPE_FIXED: return ValueType::Fixed;
    case SANE_TYPE_STRING: return ValueType::String;
    case SANE_TYPE_BUTTON: return ValueType::Button;
    default: return ValueType::Group;
    }
}

Unit UnitOf(SANE_Unit u) {
    switch (u) {
    case SANE_UNIT_PIXEL: return Unit::Pixel;
    case SANE_UNIT_BIT: return Unit::Bit;
    case SANE_UNIT_MM: return Unit::Mm;
    case SANE_UNIT_DPI: return Unit::Dpi;
    case SANE_UNIT_PERCENT: return Unit::Percent;
    case SANE_UNIT_MICROSECOND: return Unit::Microsecond;
    default: return Unit::None;
    }
}

// Fixed words count 65536ths, so 98304 becomes 1.5; the other word types keep their number.
double FromWord(ValueType type, SANE_Word w) { return type == ValueType::Fixed ? SANE_UNFIX(w) : double(w); }

bool IsWordType(ValueType t) { return t == ValueType::Bool || t == ValueType::Int || t == ValueType::Fixed; }

// A number as the word the device takes; false when it does not fit.
bool ToWord(ValueType type, double n, SANE_Word* w) {
    // 1.5 for a Fixed option scales to 98304.
    double scaled = type == ValueType::Fixed ? n * (1 << SANE_FIXED_SCALE_SHIFT) : n;
    // NaN would slip through both range comparisons below, and casting it to an integer is
    // undefined.
    if (!std::isfinite(scaled)) return false;
    double r = std::nearbyint(scaled);
    // Tested before the cast, which is undefined out of range. For Fixed this refuses 32768, which
    // scales to 2^31, but takes -32768.
    if (r < -2147483648.0 || r > 2147483647.0) return false;
    // Tested after rounding, so 0.7 passes as 1 and 2 is refused.
    if (type == ValueType::Bool && r != 0 && r != 1) return false;
    *w = static_cast<SANE_Word>(r);
    return true;
}

OptionInfo Describe(int index, const SANE_Option_Descriptor& d) {
    OptionInfo o;
    o.index = index;
    o.name = d.name ? d.name : "";
    o.title = d.title ? d.title : "";
    o.description = d.desc ? d.desc : "";
    o.type = TypeOf(d.type);
    o.unit = UnitOf(d.unit);
    o.size = d.size < 0 ? 0 : d.size;  // a negative size would be a broken descriptor
    // An Int option of 8 bytes has 2 elements. Strings, buttons, groups and word options smaller
    // than one word count as 1, so count is never 0.
    o.count = IsWordType(o.type) && d.size >= int(sizeof(SANE_Word)) ? d.size / int(sizeof(SANE_Word)) : 1;
    o.active = SANE_OPTION_IS_ACTIVE(d.cap);
    o.settable = SANE_OPTION_IS_SETTABLE(d.cap);
    o.automatic = (d.cap & SANE_CAP_AUTOMATIC) != 0;
    switch (d.constraint_type) {
    case SANE_CONSTRAINT_RANGE:
        if (!d.constraint.range) break;
        o.constraint = ConstraintKind::Range;
        o.min = FromWord(o.type, d.constraint.range->min);
        o.max = FromWord(o.type, d.constraint.range->max);
        o.quant = FromWord(o.type, d.constraint.range->quant);
        break;
    case SANE_CONSTRAINT_WORD_LIST:
        if (!d.constraint.word_list) break;
        o.constraint = ConstraintKind::WordList;
        // Element 0 holds the length: {3, 100, 200, 300} gives three words, and a length of 0
        // gives none.
        for (SANE_Int i = 1; i <= d.constraint.word_list[0]; ++i) {
            o.words.push_back(FromWord(o.type, d.constraint.word_list[i]));
        }
        break;
    case SANE_CONSTRAINT_STRING_LIST:
        if (!d.constraint.string_list) break;
        o.constraint = ConstraintKind::StringList;
        // The list ends at a null pointer.
        for (auto s = d.constraint.string_list; *s; ++s) o.strings.push_back(*s);
        break;
    default: break;
    }
    return o;
}
}  // namespace

// Replaces the whole list, so pointers and references into it from before the call are dead. When
// the device gives no count the list stays empty, and Find then returns null for every name.
void Device::State::LoadOptions() {
    options.clear();
    // Descriptor 0 is the number of options; reading each descriptor is
    // also what some backends require before its value may be touched.
    const SANE_Option_Descriptor* first = api->get_option_descriptor(handle, 0);
    SANE_Int count = 0;
    if (!first || api->control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return;
    // No backend has thousands of options; a count past this is a broken one.
    if (count > kMaxOptions) count = kMaxOptions;
    for (SANE_Int i = 1; i < count; ++i) {
        // A missing descriptor is skipped, so a position in options is not the device's number for
        // it; calls to the device use OptionInfo::index.
        const SANE_Option_Descriptor* d = api->get_option_descriptor(handle, i);
        if (d) options.push_back(Describe(i, *d));
    }
}

// The pointer holds only until the next LoadOptions, which a set can trigger through AfterSet.
const OptionInfo* Device::State::Find(std::string_view name) const {
    for (const OptionInfo& o : options) {
        if (o.active && o.type != ValueType::Group && o.name == name) return &o;
    }
    return nullptr;
}

Status Device::State::GetValue(const OptionInfo& option, OptionValue* value) {
    *value = OptionValue{};
    if (option.type == ValueType::Button || option.type == ValueType::Group) return Status::Good;
    // A descriptor's size is the device's word: never allocated past the limit.
    if (std::uint64_t(option.size) > limits.maxOptionBytes) return Status::TooLarge;
    // Whole words keep the buffer aligned for the device. The size is rounded up and one word
    // added: 6 bytes give 3 words, and size 0 still gives the one that count reads.
    std::vector<SANE_Word> buffer((option.size + sizeof(SANE_Word) - 1) / sizeof(SANE_Word) + 1, 0);
    SANE_Status s = api->control_option(handle, option.index, SANE_ACTION_GET_VALUE, buffer.data(), nullptr);
    if (s != SANE_STATUS_GOOD) return static_cast<Status>(s);
    if (option.type == ValueType::String) {
        const char* text = reinterpret_cast<const char*>(buffer.data());
        // Text that fills the option without a terminator ends at its size.
        value->text.assign(text, strnlen(text, std::size_t(option.size)));
    } else {
        for (int i = 0; i < option.count; ++i) value->numbers.push_back(FromWord(option.type, buffer[i]));
    }
    return Status::Good;
}

// Builds the buffer the option's type needs, sets it, then has AfterSet read the value back, so
// that the result tells what the device really holds.
Status Device::State::SetValue(const OptionInfo& option, const OptionValue& value, SetResult* result) {
    SANE_Int info = 0;
    SANE_Status s;
    std::vector<SANE_Word> asked;
    if (option.type == ValueType::Button) {
        s = api->control_option(handle, option.index, SANE_ACTION_SET_VALUE, nullptr, &info);
    } else if (std::uint64_t(option.size) > limits.maxOptionBytes) {
        return Status::TooLarge;
    } else if (option.type == ValueType::String) {
        // The terminator needs a byte too: an option of size 8 takes at most 7 characters.
        if (value.text.size() + 1 > std::size_t(option.size)) return Status::BadText;
        std::vector<char> buffer(std::size_t(option.size), 0);
        std::memcpy(buffer.data(), value.text.data(), value.text.size());
        s = api->control_option(handle, option.index, SANE_ACTION_SET_VALUE, buffer.data(), &info);
    } else if (IsWordType(option.type)) {
        // One number fills every element of an array.
        std::size_t n = value.numbers.size();
        // An option of 3 elements takes 1 or 3 numbers; an empty list is refused, as count is at
        // least 1.
        if (n != 1 && n != std::size_t(option.count)) return Status::BadText;
        asked.resize(std::size_t(option.count));
        for (std::size_t i = 0; i < asked.size(); ++i) {
            // Every number is converted before the device is called, so a bad one leaves the
            // device unchanged.
            if (!ToWord(option.type, value.numbers[n == 1 ? 0 : i], &asked[i])) return Status::BadText;
        }
        // The device gets a copy, because a backend may write the value it chose into the buffer.
        std::vector<SANE_Word> buffer = asked;
        s = api->control_option(handle, option.index, SANE_ACTION_SET_VALUE, buffer.data(), &info);
    } else {
        return Status::Unsupported;
    }
    if (s != SANE_STATUS_GOOD) return static_cast<Status>(s);
    ValueType type = option.type;  // option itself may be gone after a reload
    Status g = AfterSet(option.name, info, result);
    // The device has already accepted the value; a failure here comes from reading it back.
    if (g != Status::Good) return g;
    if (!asked.empty() && !result->inexact) {
        // A device that rounds without saying so is still reported.
        // Half a step of SANE's fixed point is what the request itself may lose.
        std::size_t n = value.numbers.size();
        for (std::size_t i = 0; i < result->value.numbers.size() && i < asked.size(); ++i) {
            double wanted = value.numbers[n == 1 ? 0 : i];
            // The bound is 1/131072, about 0.0000076. Asking for 0.1 sends 6554, which reads back
            // about 0.0000061 off and passes; a whole step of 1/65536 off is reported.
            if (std::fabs(result->value.numbers[i] - wanted) > 1.0 / (1 << (SANE_FIXED_SCALE_SHIFT + 1))) {
                result->inexact = true;
            }
        }
    }
    if (type == ValueType::String && !result->inexact && result->value.text != value.text) {
        result->inexact = true;
    }
    return Status::Good;
}

// No value is sent; the one the device picked comes back in the result through AfterSet.
Status Device::State::SetAuto(const OptionInfo& option, SetResult* result) {
    SANE_Int info = 0;
    SANE_Status s = api->control_option(handle, option.index, SANE_ACTION_SET_AUTO, nullptr, &info);
    if (s != SANE_STATUS_GOOD) return static_cast<Status>(s);
    return AfterSet(option.name, info, result);
}

Status Device::State::AfterSet(std::string name, SANE_Int info, SetResult* result) {
    result->reloadParameters = (info & SANE_INFO_RELOAD_PARAMS) != 0;
    result->inexact = (info & SANE_INFO_INEXACT) != 0;
    // The option list may change under a set; the descriptors are read anew
    // before anything reads the value back.
    if (info & SANE_INFO_RELOAD_OPTIONS) {
        result->reloadedOptions = true;
        LoadOptions();
    }
    // Looked up by name, since a reload may have moved the option or changed its index, size or
    // type.
    const OptionInfo* now = Find(name);
    if (!now) return Status::Good;  // the set made it inactive
    return GetValue(*now, &result->value);
}

}  // namespace orvan::refproxy::sane
