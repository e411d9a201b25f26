// Settings' texts as option values.
#include <cctype>
#include <charconv>
#include <string>

#include "device_state.h"

namespace orvan::refproxy::sane {

namespace {
// The result is a view into the caller's text, so it lives no longer than that. The casts matter
// because isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Case is ignored, so "Yes" and "ON" count as 1. Other text, an empty one included, returns false
// and leaves *out alone.
bool ParseBool(std::string_view s, double* out) {
    for (const char* yes : {"yes", "true", "on", "1"}) {
        if (SameLetters(s, yes)) return *out = 1, true;
    }
    for (const char* no : {"no", "false", "off", "0"}) {
        if (SameLetters(s, no)) return *out = 0, true;
    }
    return false;
}

bool ParseNumber(std::string_view s, double* out) {
    // from_chars doesn't accept a leading plus sign, so "+300" needs it removed.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, *out);
    // The whole text must be used up, so "300dpi" fails. "inf" and "nan" do parse here; ToWord
    // refuses them later.
    return ec == std::errc() && ptr == end && !s.empty();
}
}  // namespace

// Checks only the form of the text; the number of elements and their range are checked in
// SetValue. On false, value may hold the elements parsed so far.
bool ParseOptionText(const OptionInfo& option, std::string_view text, OptionValue* value) {
    *value = OptionValue{};
    text = Trim(text);
    switch (option.type) {
    case ValueType::Button: return true;
    case ValueType::String: value->text = std::string(text); return true;
    case ValueType::Bool:
    case ValueType::Int:
    case ValueType::Fixed:
        // "1,2,3" for arrays; each element is checked by the type.
        while (true) {
            std::size_t comma = text.find(',');
            // Without a comma, substr takes the rest as the last item. "1,,3" and "1," fail
            // because an empty item is no number.
            std::string_view item = Trim(text.substr(0, comma));
            double n = 0;
            bool ok = option.type == ValueType::Bool ? ParseBool(item, &n) : ParseNumber(item, &n);
            if (!ok) return false;
            value->numbers.push_back(n);
            if (comma == std::string_view::npos) break;
            text.remove_prefix(comma + 1);
        }
        return true;
    default: return false;
    }
}

}  // namespace orvan::refproxy::sane
