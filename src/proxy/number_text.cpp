/*
 * Turns command-line and environment text into 32-bit numbers: the public parsers share one digit
 * loop that rejects empty text, stray characters and values over a limit, and they write a result
 * only on success.
 */
#include "number_text.h"

namespace orvan::refproxy {

namespace {
bool Digits(const char* p, unsigned base, std::uint64_t limit, std::uint64_t* out) {
    if (*p == 0) return false;
    std::uint64_t v = 0;
    for (; *p; ++p) {
        unsigned d;
        char c = *p;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        v = v * base + d;
        // Checked after each digit, so v is within a 32-bit limit before the next multiply and the
        // 64-bit arithmetic cannot wrap.
        if (v > limit) return false;
    }
    *out = v;
    return true;
}
}  // namespace

bool ParseSubchannel(const char* text, std::uint32_t* value) {
    if (!text) return false;
    bool negative = *text == '-';
    std::uint64_t v = 0;
    if (!Digits(text + (negative ? 1 : 0), 10, negative ? 0x80000000u : 0x7FFFFFFFu, &v)) return false;
    *value = static_cast<std::uint32_t>(negative ? (0x100000000ull - v) & 0xFFFFFFFFu : v);
    return true;
}

bool ParseU32(const char* text, std::uint32_t* value) {
    if (!text) return false;
    std::uint64_t v = 0;
    bool ok = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? Digits(text + 2, 16, 0xFFFFFFFFu, &v)
                                                                     : Digits(text, 10, 0xFFFFFFFFu, &v);
    if (ok) *value = static_cast<std::uint32_t>(v);
    return ok;
}

bool ParseU32OrSigned(const char* text, std::uint32_t* value) {
    // ParseU32 goes first, so "4294967295" passes here although ParseSubchannel alone refuses it.
    return ParseU32(text, value) || ParseSubchannel(text, value);
}

}  // namespace orvan::refproxy
