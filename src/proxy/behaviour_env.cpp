// The test build's reading of the ORVAN_PROXY_* test behaviours from the
// environment. The shipped QelTwnPa.exe has none of this: its behaviour
// depends only on its documented settings.
#include <cstdlib>
#include <cstring>

#include "behaviour.h"
#include "number_text.h"
#include "protocol/twain_data.h"

namespace orvan::refproxy {

namespace {

// Bytes of the stack buffers that values are cut up in, the terminating NUL included: a value of
// 95 characters still fits, one of 96 is refused.
constexpr std::size_t kValueMax = 96;

// Copies text into buf and cuts it at the first sep; *rest is what followed
// the separator, or null when there was none. False when text is too long.
bool SplitCopy(const char* text, char sep, char (&buf)[kValueMax], char** rest) {
    std::size_t n = std::strlen(text);
    // Leaves before buf and *rest are written, so callers must test the result before they touch
    // either. The cut is made in a copy because it writes a NUL, and text may be the environment's
    // own string.
    if (n >= kValueMax) return false;
    std::memcpy(buf, text, n + 1);
    char* at = std::strchr(buf, sep);
    *rest = nullptr;
    if (at) {
        *at = 0;
        *rest = at + 1;
    }
    return true;
}

// "<number>[@<triplet>]"
bool NumberAndFilter(const char* text, std::uint32_t* number, TripletFilter* when) {
    char buf[kValueMax];
    char* filter;
    if (!SplitCopy(text, '@', buf, &filter)) return false;
    TripletFilter f;
    // Without an '@' filter is null and f keeps its default, which matches every request. With a
    // bare '@' at the end filter is an empty string, not null: ParseTriplet finds no '/' in it and
    // the whole value counts as malformed.
    if (filter && !ParseTriplet(filter, &f)) return false;
    if (!ParseU32(buf, number)) return false;
    *when = f;
    return true;
}

}  // namespace

// context is unused here; it is in the signature so that another EnvLookup can carry its own
// state. An unset name gives null, which ReadBehaviour takes as "leave the default".
const char* ProcessEnvironment(const char* name, void*) { return std::getenv(name); }

// Cuts one copy of the text in place at its first two slashes: "1/0x103/2" becomes "1", "0x103"
// and "2", which rest and msgText point to inside buf. *out is written only once all three numbers
// parse, so a failure leaves the caller's filter as it was.
bool ParseTriplet(const char* text, TripletFilter* out) {
    char buf[kValueMax];
    char* rest;
    if (!SplitCopy(text, '/', buf, &rest) || !rest) return false;
    char* msgText = std::strchr(rest, '/');
    if (!msgText) return false;
    *msgText++ = 0;
    TripletFilter f;
    // The default filter matches every request and would ignore the three numbers.
    f.any = false;
    if (!ParseU32(buf, &f.dg) || !ParseU32(rest, &f.dat) || !ParseU32(msgText, &f.msg)) return false;
    *out = f;
    return true;
}

// Collects the settings in a local Behaviour that starts from the defaults and copies it over *out
// at the end, so whatever *out held before is lost. A malformed variable raises the count but does
// not stop the reading; the variables after it still take effect.
std::uint32_t ReadBehaviour(EnvLookup lookup, void* context, Behaviour* out) {
    std::uint32_t bad = 0;
    Behaviour b;
    auto get = [&](const char* name) { return lookup(name, context); };
    const char* v;
    // Scratch shared by the blocks below. Each one copies it into b only after its own parse and
    // range check succeeded, so a leftover from an earlier variable never gets in.
    std::uint32_t n = 0;

    if ((v = get("ORVAN_PROXY_SEED"))) {
        if (ParseU32(v, &n))
            b.seed = n;
        else
            ++bad;
    }
    if ((v = get("ORVAN_PROXY_REGISTER_DELAY_MS"))) {
        if (ParseU32(v, &n))
            b.registerDelayMs = n;
        else
            ++bad;
    }
    // An explicit "0" is a valid way to say off and is not counted; other text, the empty string
    // included, is malformed. The other on/off variables follow the same rule.
    if ((v = get("ORVAN_PROXY_REGISTER_NEVER"))) {
        if (std::strcmp(v, "1") == 0)
            b.registerNever = true;
        else if (std::strcmp(v, "0") != 0)
            ++bad;
    }
    if ((v = get("ORVAN_PROXY_REGISTER_AS"))) {
        if (ParseU32OrSigned(v, &n)) {
            // A flag of its own, because 0 is a Subchannel that can be asked for and so cannot
            // mean "not set".
            b.registerAsSet = true;
            b.registerAs = n;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_REGISTER_SIZE"))) {
        // Only the upper end is bounded: sizes below 24 are accepted, and RegisterSubchannel reads
        // such a message as announcing 0.
        if (ParseU32(v, &n) && n <= MAX_REGISTER_SIZE)
            b.registerSize = n;
        else
            ++bad;
    }
    if ((v = get("ORVAN_PROXY_ANSWER_SIZE"))) {
        TripletFilter f;
        // The lower bound keeps room for the 20-byte payload head.
        if (NumberAndFilter(v, &n, &f) && n >= PAYLOAD_HEAD_SIZE && n <= MAX_TEST_ANSWER_SIZE) {
            b.answerSize.on = true;
            b.answerSize.size = n;
            b.answerSize.when = f;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_ANSWER_STAMP"))) {
        if (std::strcmp(v, "1") == 0)
            b.answerStamp = true;
        else if (std::strcmp(v, "0") != 0)
            ++bad;
    }
    if ((v = get("ORVAN_PROXY_SHORT"))) {
        TripletFilter f;
        // The counterpart of the answer size's lower bound: 0 to 19 bytes, always less than a
        // payload head, while 20 is refused.
        if (NumberAndFilter(v, &n, &f) && n < PAYLOAD_HEAD_SIZE) {
            b.shortMessage.on = true;
            b.shortMessage.size = n;
            b.shortMessage.when = f;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_NOTIFY"))) {
        // "<type>[:<size>][@triplet]"
        char buf[kValueMax];
        char* filter;
        TripletFilter f;
        std::uint32_t type = 0, size = TWAIN_HEADER_SIZE;
        // The filter is cut off first, so the search for ':' below sees only type and size:
        // "3:60@1/2/3" leaves "3:60" in buf. If this fails buf may be unset, hence the test of ok
        // before it is used.
        bool ok = SplitCopy(v, '@', buf, &filter) && (!filter || ParseTriplet(filter, &f));
        if (ok) {
            char* sizeText = std::strchr(buf, ':');
            if (sizeText) *sizeText++ = 0;
            // Without a ':' size keeps its 54 bytes, which pass the same range check.
            ok = ParseU32(buf, &type) && (!sizeText || ParseU32(sizeText, &size)) && size >= PAYLOAD_HEAD_SIZE &&
                 size <= MAX_TEST_ANSWER_SIZE;
        }
        if (ok) {
            b.notify.on = true;
            b.notify.type = type;
            b.notify.size = size;
            b.notify.when = f;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_EXIT_MID"))) {
        TripletFilter f;
        if (NumberAndFilter(v, &n, &f)) {
            b.exitMid.on = true;
            b.exitMid.bytes = n;
            b.exitMid.when = f;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_STOP_READING"))) {
        TripletFilter f;
        if (NumberAndFilter(v, &n, &f)) {
            b.stopReading.on = true;
            b.stopReading.holdMs = n;
            b.stopReading.when = f;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_PING_FLOOD"))) {
        // "<bytes>:<ms>[@triplet]"
        char buf[kValueMax];
        char* holdText;
        TripletFilter f;
        std::uint32_t hold = 0;
        // Here ':' is cut first and is required; the filter stays with the second number.
        // "4096:500@1/2/3" gives "4096" and "500@1/2/3", which NumberAndFilter splits further.
        if (SplitCopy(v, ':', buf, &holdText) && holdText && ParseU32(buf, &n) &&
            NumberAndFilter(holdText, &hold, &f)) {
            b.pingFlood.on = true;
            b.pingFlood.bytes = n;
            b.pingFlood.holdMs = hold;
            b.pingFlood.when = f;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_PINGS"))) {
        TripletFilter f;
        // A count of 0 is malformed rather than a way to switch the pings off; leaving the
        // variable unset does that.
        if (NumberAndFilter(v, &n, &f) && n > 0 && n <= MAX_TEST_PINGS) {
            b.pings.on = true;
            b.pings.count = n;
            b.pings.when = f;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_SILENT"))) {
        if (std::strcmp(v, "1") == 0)
            b.silent = true;
        else if (std::strcmp(v, "0") != 0)
            ++bad;
    }
    if ((v = get("ORVAN_PROXY_HUGE_FRAME"))) {
        if (ParseU32(v, &n)) {
            b.hugeFrame.on = true;
            b.hugeFrame.length = n;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_ANSWER_AS"))) {
        TripletFilter f;
        if (NumberAndFilter(v, &n, &f)) {
            b.answerAs.on = true;
            b.answerAs.subchannel = n;
            b.answerAs.when = f;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_ANSWER_DELAY_MS"))) {
        TripletFilter f;
        if (NumberAndFilter(v, &n, &f)) {
            b.answerDelay.on = true;
            b.answerDelay.ms = n;
            b.answerDelay.when = f;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_EARLY_ANSWER"))) {
        char buf[kValueMax];
        char* seqText;
        std::uint32_t sub = 0, seq = 0;
        // The Subchannel goes through ParseU32OrSigned, as for ORVAN_PROXY_REGISTER_AS; the SeqNum
        // takes the plain ParseU32.
        if (SplitCopy(v, ':', buf, &seqText) && seqText && ParseU32OrSigned(buf, &sub) && ParseU32(seqText, &seq)) {
            b.earlyAnswer.on = true;
            b.earlyAnswer.subchannel = sub;
            b.earlyAnswer.seq = seq;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_FORK_HOLDER"))) {
        constexpr char kSession[] = "session:";
        if (std::strcmp(v, "1") == 0) {
            // holderSessionMs stays 0 here, which tells this form from the session form, where it
            // is at least 1.
            b.forkHolder = true;
        } else if (std::strncmp(v, kSession, sizeof kSession - 1) == 0 && ParseU32(v + sizeof kSession - 1, &n) && n > 0) {
            // sizeof counts the NUL, so sizeof kSession - 1 is 8, the length of the prefix:
            // "session:500" is parsed from "500" on. "session:0" fails the n > 0 test, falls to
            // the last branch and is counted as malformed.
            b.forkHolder = true;
            b.holderSessionMs = n;
        } else if (std::strcmp(v, "0") != 0) {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_CORRUPT_ENCODED"))) {
        if (std::strcmp(v, "1") == 0)
            b.corruptEncoded = true;
        else if (std::strcmp(v, "0") != 0)
            ++bad;
    }
    if ((v = get("ORVAN_PROXY_RAISE"))) {
        TripletFilter f;
        // Accepts 1 to 63.
        if (NumberAndFilter(v, &n, &f) && n > 0 && n < 64) {
            b.raise.on = true;
            b.raise.signal = n;
            b.raise.when = f;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_DUPLICATE"))) {
        TripletFilter f;
        if (NumberAndFilter(v, &n, &f) && n > 0 && n <= MAX_TEST_DUPLICATES) {
            b.duplicate.on = true;
            b.duplicate.count = n;
            b.duplicate.when = f;
        } else {
            ++bad;
        }
    }
    if ((v = get("ORVAN_PROXY_UNASKED"))) {
        TripletFilter f;
        if (NumberAndFilter(v, &n, &f)) {
            b.unasked.on = true;
            b.unasked.seq = n;
            b.unasked.when = f;
        } else {
            ++bad;
        }
    }
    *out = b;
    return bad;
}

}  // namespace orvan::refproxy
