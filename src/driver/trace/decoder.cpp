/*
 * Checks a captured record from the outside in, then prints it: record size, field count, the
 * length of each copied field, the message number, the component's GUID and last the argument
 * kinds. Later reads rely on the earlier checks, so their order matters. Output goes through one
 * Line over the caller's buffer, which cuts silently, so true does not promise a complete text.
 * From the GUID check on, a mismatch still shows the arguments in raw form. Field data comes from
 * the copies in EventView; the addresses stored in the record are never followed.
 */
#include "decoder.h"

#include <cstdarg>
#include <cstdio>

#include "event_record.h"
#include "guids.h"
#include "message_formats.h"
#include "protocol/byte_order.h"

namespace orvan::trace {

namespace {

// Appends to a fixed buffer, cutting what does not fit.
class Line {
public:
    Line(char* out, std::size_t size) : out_(out), size_(size) {
        if (size_) out_[0] = 0;
    }
    void Put(char c) {
        // One byte stays reserved for the NUL: a size of 4 holds three characters, a size of 0
        // none.
        if (len_ + 1 < size_) {
            out_[len_++] = c;
            out_[len_] = 0;
        }
    }
    void Put(const char* s) {
        while (*s) Put(*s++);
    }
    [[gnu::format(printf, 2, 3)]] void Format(const char* format, ...) {
        // One formatted piece is cut at 63 characters, whatever room the line has; longer text
        // must go through Put.
        char buf[64];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        Put(buf);
    }
    // Text from an event: unprintable bytes are escaped.
    void PutText(const std::uint8_t* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            // The backslash is escaped too, as \x5c, so text that already contains "\x41" cannot
            // pass for an escaped byte.
            if (s[i] >= 0x20 && s[i] < 0x7F && s[i] != '\\')
                Put(static_cast<char>(s[i]));
            else
                Format("\\x%02x", s[i]);
        }
    }

private:
    char* out_;
    std::size_t size_;
    std::size_t len_ = 0;
};

// A string argument is its bytes and one terminating NUL, the only one.
bool IsString(const MofData& f) {
    if (!f.Data || f.Length == 0 || f.Data[f.Length - 1] != 0) return false;
    for (std::uint32_t i = 0; i + 1 < f.Length; ++i)
        if (f.Data[i] == 0) return false;
    return true;
}

// The kind has to come from the format, since "abc" with its NUL is four bytes long as well.
bool Matches(const MofData& f, ArgKind kind) { return kind == ArgKind::U32 ? f.Data && f.Length == 4 : IsString(f); }

void PutRawArgs(Line& line, const MofData* args, std::size_t count) {
    if (count == 0) return;
    line.Put(" (");
    for (std::size_t i = 0; i < count; ++i) {
        if (i) line.Put(", ");
        const MofData& a = args[i];
        // No format is at hand here, so four bytes count as a number even if they were text: "abc"
        // prints as 0x636261.
        if (a.Data && a.Length == 4) {
            line.Format("0x%x", LoadU32(a.Data));
        } else if (IsString(a)) {
            line.Put('"');
            line.PutText(a.Data, a.Length - 1);
            line.Put('"');
        } else {
            line.Format("%u bytes", a.Length);
        }
    }
    line.Put(')');
}

// The format's text with its conversions filled in; false when a
// conversion finds no argument of its kind.
bool PutFormatted(Line& line, const MessageFormat& f, const MofData* args) {
    bool ok = true;
    std::size_t next = 0;
    for (const char* p = f.Text; *p; ++p) {
        if (*p != '%') {
            line.Put(*p);
            continue;
        }
        // Rebuilds one conversion for snprintf: "%08X" is copied whole. At most four digits are
        // taken, so sign, digits, letter and NUL need seven of the eight bytes.
        char conversion[8] = {'%'};
        std::size_t n = 1;
        ++p;
        while ((*p == '0' || (*p >= '1' && *p <= '9')) && n < 5) conversion[n++] = *p++;
        const char conv = *p;
        if (conv == '%') {
            line.Put('%');
            continue;
        }
        // The text ends inside a conversion; leaving here keeps the loop's ++p from stepping past
        // the NUL.
        if (conv == 0) {
            ok = false;
            break;
        }
        conversion[n++] = conv;
        conversion[n] = 0;
        const bool wantString = conv == 's';
        const bool known = wantString || conv == 'd' || conv == 'u' || conv == 'x' || conv == 'X';
        // The bound on next is tested before Args is indexed. A rejected conversion uses up no
        // argument, so the following one tries the same argument again.
        if (!known || next >= f.ArgCount || (f.Args[next] == ArgKind::String) != wantString) {
            line.Put('?');
            ok = false;
            continue;
        }
        // Reads without checking: DecodeEvent has already matched each argument's length and kind
        // to the format.
        const MofData& a = args[next++];
        if (wantString) {
            line.PutText(a.Data, a.Length - 1);
        } else {
            const std::uint32_t v = LoadU32(a.Data);
            char buf[24];
            if (conv == 'd')
                std::snprintf(buf, sizeof buf, conversion, static_cast<int>(v));
            else
                std::snprintf(buf, sizeof buf, conversion, static_cast<unsigned>(v));
            line.Put(buf);
        }
    }
    // Arguments left over after the last conversion also count as a mismatch.
    return ok && next == f.ArgCount;
}

void PutGuid(Line& line, const Guid& g) {
    line.Format("{%08x-%04x-%04x-%02x%02x-", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1]);
    for (int i = 2; i < 8; ++i) line.Format("%02x", g.Data4[i]);
    line.Put('}');
}

}  // namespace

bool DecodeEvent(const EventView& event, char* out, std::size_t size) {
    Line line(out, size);
    const std::uint8_t* r = event.Record;
    // The smallest record is 64 bytes: the header's 48 and one field of 16 for the message number.
    if (!r || event.RecordSize < sizeof(EventTraceHeader) + sizeof(MofField)) {
        line.Format("malformed event record (%u bytes)", static_cast<unsigned>(event.RecordSize));
        return false;
    }
    const std::uint16_t recordSize = LoadU16(r + offsetof(EventTraceHeader, Size));
    // A Size below the header's would wrap in the subtraction; it becomes 0 fields and is refused
    // below.
    const std::size_t fieldBytes = recordSize >= sizeof(EventTraceHeader) ? recordSize - sizeof(EventTraceHeader) : 0;
    const std::size_t fields = fieldBytes / sizeof(MofField);
    // Size must cover whole fields: 80 leaves 32 bytes, two fields, while 72 leaves 24 and is
    // refused.
    if (recordSize > event.RecordSize || fields == 0 || fields > MAX_MOF_FIELDS || fieldBytes % sizeof(MofField) ||
        r[offsetof(EventTraceHeader, ClassType)] != EVENT_CLASS_TYPE_MESSAGE) {
        line.Format("malformed event record (Size %u)", recordSize);
        return false;
    }
    if (event.FieldCount != fields || !event.Fields) {
        line.Format("malformed event record (%u MOF fields, %u copied)", static_cast<unsigned>(fields),
                    static_cast<unsigned>(event.FieldCount));
        return false;
    }
    for (std::size_t i = 0; i < fields; ++i) {
        const std::uint8_t* mof = r + sizeof(EventTraceHeader) + i * sizeof(MofField);
        const std::uint32_t length = LoadU32(mof + offsetof(MofField, Length));
        // An empty field may come without data, but its length must still agree with the record's.
        if (event.Fields[i].Length != length || (length && !event.Fields[i].Data)) {
            line.Format("malformed event record (MOF field %u: %u bytes, %u copied)", static_cast<unsigned>(i), length,
                        event.Fields[i].Length);
            return false;
        }
    }
    const MofData& numberField = event.Fields[0];
    if (numberField.Length != 2) {
        line.Format("malformed event record (message number of %u bytes)", numberField.Length);
        return false;
    }
    const std::uint16_t number = LoadU16(numberField.Data);
    const MofData* args = event.Fields + 1;
    const std::size_t argCount = fields - 1;

    Component component;
    if (event.MessageGuid && *event.MessageGuid == kCoreMessageGuid) {
        component = Component::Core;
    } else if (event.MessageGuid && *event.MessageGuid == kProxyMessageGuid) {
        component = Component::Proxy;
    } else {
        line.Put("unknown component ");
        if (event.MessageGuid)
            PutGuid(line, *event.MessageGuid);
        else
            line.Put("{?}");
        line.Format(" %u", number);
        PutRawArgs(line, args, argCount);
        return false;
    }

    line.Format("%s %u ", ComponentName(component), number);
    const MessageFormat* f = FindMessageFormat(component, number);
    if (!f) {
        line.Put("unknown message");
        PutRawArgs(line, args, argCount);
        return false;
    }
    line.Put(ClassName(f->EventClass));
    line.Put(' ');
    // Counts are compared first, so the loop never indexes past the format's own Args, though an
    // event can carry eight arguments.
    bool argsMatch = argCount == f->ArgCount;
    for (std::size_t i = 0; argsMatch && i < argCount; ++i) argsMatch = Matches(args[i], f->Args[i]);
    if (!argsMatch) {
        line.Put(f->Text);
        line.Put(" [arguments do not match]");
        PutRawArgs(line, args, argCount);
        return false;
    }
    return PutFormatted(line, *f, args);
}

}  // namespace orvan::trace
