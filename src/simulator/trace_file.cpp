/*
 * Stores captured events in a file and reads them back. A file is a header and then records, each
 * a 32-bit body length followed by the logger, the message GUID, the event record and the data
 * fields. AppendTraceRecord sets this layout and TraceFileReader::Next takes it apart in the same
 * order, so the two must change together. The reader works on bytes in memory and stops for good
 * at the first fault; the writer remembers a failed write until Close reports it.
 */
#include "trace_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/byte_order.h"

namespace orvan::host {

namespace {
// Body: logger (8), message GUID (16), record size (2), field count (2).
constexpr std::size_t kFixedBody = 8 + 16 + 2 + 2;

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    std::uint8_t b[2];
    StoreU16(b, v);
    out.insert(out.end(), b, b + 2);
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    StoreU32(b, v);
    out.insert(out.end(), b, b + 4);
}

// Writes 16 bytes with the parts at offsets 0, 4, 6 and 8, where GetGuid reads them.
void PutGuid(std::vector<std::uint8_t>& out, const trace::Guid& g) {
    PutU32(out, g.Data1);
    PutU16(out, g.Data2);
    PutU16(out, g.Data3);
    out.insert(out.end(), g.Data4, g.Data4 + 8);
}

trace::Guid GetGuid(const std::uint8_t* p) {
    trace::Guid g{LoadU32(p), LoadU16(p + 4), LoadU16(p + 6), {}};
    std::memcpy(g.Data4, p + 8, 8);
    return g;
}
}  // namespace

std::vector<std::uint8_t> TraceFileHeader() {
    std::vector<std::uint8_t> out(TRACE_FILE_MAGIC, TRACE_FILE_MAGIC + 8);
    PutU32(out, TRACE_FILE_VERSION);
    PutU32(out, TRACE_FILE_HEADER_SIZE);
    return out;
}

void AppendTraceRecord(std::vector<std::uint8_t>& out, const CapturedEvent& e) {
    // The length leaves out its own four bytes. A 48-byte record with fields of 2 and 4 bytes
    // gives 28 + 48 + (4 + 2) + (4 + 4) = 90, and takes 94 bytes in the file.
    std::size_t body = kFixedBody + e.Record.size();
    for (const auto& d : e.Data) body += 4 + d.size();
    PutU32(out, static_cast<std::uint32_t>(body));
    // The low half goes first; Next shifts the second half up by 32 bits.
    PutU32(out, static_cast<std::uint32_t>(e.Logger));
    PutU32(out, static_cast<std::uint32_t>(e.Logger >> 32));
    PutGuid(out, e.MessageGuid);
    PutU16(out, static_cast<std::uint16_t>(e.Record.size()));
    out.insert(out.end(), e.Record.begin(), e.Record.end());
    PutU16(out, static_cast<std::uint16_t>(e.Data.size()));
    for (const auto& d : e.Data) {
        PutU32(out, static_cast<std::uint32_t>(d.size()));
        out.insert(out.end(), d.begin(), d.end());
    }
}

// Sets *event and moves at_ only when a whole record has passed every check, so after End or
// Malformed the caller's event is unchanged.
TraceFileStep TraceFileReader::Next(CapturedEvent* event, std::string* why) {
    auto fail = [&](const std::string& text) {
        failed_ = true;
        *why = text;
        return TraceFileStep::Malformed;
    };
    if (failed_) return fail("reading stopped at an earlier fault");
    // Position 0 means the header has not been checked yet; the first call does so and goes on to
    // the first record.
    if (at_ == 0) {
        if (bytes_.size() < TRACE_FILE_HEADER_SIZE || std::memcmp(bytes_.data(), TRACE_FILE_MAGIC, 8) != 0)
            return fail("not a capture file (no ORVTRACE header)");
        const std::uint32_t version = LoadU32(&bytes_[8]);
        const std::uint32_t headerSize = LoadU32(&bytes_[12]);
        if (version != TRACE_FILE_VERSION) return fail("capture format version " + std::to_string(version));
        if (headerSize < TRACE_FILE_HEADER_SIZE || headerSize > bytes_.size()) return fail("bad header size");
        // Skips by the size the file states, so extra header bytes past the known ones are passed
        // over.
        at_ = headerSize;
    }
    const std::size_t left = bytes_.size() - at_;
    // Ending exactly between two records is the normal end; one to three stray bytes are a fault.
    if (left == 0) return TraceFileStep::End;
    const std::string where = "record at offset " + std::to_string(at_);
    if (left < 4) return fail(where + ": cut short");
    const std::uint32_t body = LoadU32(&bytes_[at_]);
    // Comparing with left - 4 cannot wrap, as left is at least 4 here, whereas body + 4 could
    // overflow 32 bits. The lower bound makes the fixed part readable without further checks.
    if (body < kFixedBody || body > left - 4) return fail(where + ": length " + std::to_string(body));
    const std::uint8_t* p = &bytes_[at_ + 4];
    const std::uint8_t* end = p + body;

    CapturedEvent e;
    e.Logger = LoadU32(p) | (std::uint64_t{LoadU32(p + 4)} << 32);
    e.MessageGuid = GetGuid(p + 8);
    const std::uint16_t recordSize = LoadU16(p + 24);
    p += 26;
    // The extra 2 keeps room for the field count after the record. With the smallest body, 28,
    // just 2 bytes remain here, so only a record size of 0 passes.
    if (recordSize > TRACE_FILE_MAX_RECORD || recordSize + 2u > static_cast<std::size_t>(end - p))
        return fail(where + ": event record of " + std::to_string(recordSize) + " bytes");
    e.Record.assign(p, p + recordSize);
    p += recordSize;
    const std::uint16_t fields = LoadU16(p);
    p += 2;
    if (fields > TRACE_FILE_MAX_FIELDS) return fail(where + ": " + std::to_string(fields) + " fields");
    for (std::uint16_t i = 0; i < fields; ++i) {
        if (end - p < 4) return fail(where + ": field " + std::to_string(i) + " cut short");
        const std::uint32_t length = LoadU32(p);
        p += 4;
        if (length > static_cast<std::size_t>(end - p))
            return fail(where + ": field " + std::to_string(i) + " of " + std::to_string(length) + " bytes");
        e.Data.emplace_back(p, p + length);
        p += length;
    }
    // The fields must use up the body exactly, or its stated length and its contents disagree.
    if (p != end) return fail(where + ": " + std::to_string(end - p) + " bytes left over");
    at_ += 4 + body;
    *event = std::move(e);
    return TraceFileStep::Event;
}

// Closes the file but drops the result; call Close first to learn whether everything was written.
TraceFileWriter::~TraceFileWriter() { Close(); }

// True means only that the file was opened. A header that could not be written shows up in Close.
bool TraceFileWriter::Open(const std::string& path, std::string* error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        *error = std::strerror(errno);
        return false;
    }
    const std::vector<std::uint8_t> header = TraceFileHeader();
    failed_ = std::fwrite(header.data(), 1, header.size(), file_) != header.size();
    return true;
}

void TraceFileWriter::Write(const CapturedEvent& event) {
    if (!file_) return;
    std::vector<std::uint8_t> record;
    AppendTraceRecord(record, event);
    if (std::fwrite(record.data(), 1, record.size(), file_) != record.size()) failed_ = true;
}

bool TraceFileWriter::Close() {
    if (!file_) return !failed_;
    // fclose writes out what stdio still buffers, so a full disk may show only here. Calling Close
    // again gives the same answer.
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    return !failed_;
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = std::strerror(errno);
        return false;
    }
    bytes->clear();
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
    // fread returns 0 both at the end and on an error, and ferror tells them apart; it must be
    // asked before fclose. After an error, bytes holds what was read until then.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) *error = "read error";
    return ok;
}

}  // namespace orvan::host
