// The capture file of orvan-sim --trace-file, read by orvan-trace: the
// driver's events as the provider wrote them, one record each, with the
// data of every MOF field copied out. docs/tracing.md gives the layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "trace_controller.h"

namespace orvan::host {

inline constexpr char TRACE_FILE_MAGIC[8] = {'O', 'R', 'V', 'T', 'R', 'A', 'C', 'E'};
inline constexpr std::uint32_t TRACE_FILE_VERSION = 1;
inline constexpr std::size_t TRACE_FILE_HEADER_SIZE = 16;
// An event record holds a 48-byte header and at most nine MOF fields.
inline constexpr std::size_t TRACE_FILE_MAX_RECORD = 192;
inline constexpr std::size_t TRACE_FILE_MAX_FIELDS = 9;

std::vector<std::uint8_t> TraceFileHeader();
// Appends the event's record to a capture.
void AppendTraceRecord(std::vector<std::uint8_t>& out, const CapturedEvent& event);

enum class TraceFileStep { Event, End, Malformed };

// Reads a capture held in memory, record by record.
class TraceFileReader {
public:
    explicit TraceFileReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // The next event; Malformed with *why when the bytes are not a capture or
    // a record is cut or inconsistent (nothing after it is read).
    TraceFileStep Next(CapturedEvent* event, std::string* why);

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

// Writes events to a capture file as they come; safe to call from the
// threads that trace.
class TraceFileWriter {
public:
    ~TraceFileWriter();
    bool Open(const std::string& path, std::string* error);
    void Write(const CapturedEvent& event);
    // False when a write failed.
    bool Close();

private:
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error);

}  // namespace orvan::host
