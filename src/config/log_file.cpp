#include "log_file.h"

namespace orvan::config {

void LogFile::Open(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    if (file_) std::fclose(file_);
    file_ = path.empty() ? nullptr : std::fopen(path.c_str(), "ab");
}

bool LogFile::IsOpen() {
    std::lock_guard<std::mutex> g(lock_);
    return file_ != nullptr;
}

void LogFile::Write(const std::string& tag, const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    if (!file_) return;
    std::fprintf(file_, "%s: %s\n", tag.c_str(), line.c_str());
    std::fflush(file_);
}

void LogFile::Close() {
    std::lock_guard<std::mutex> g(lock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace orvan::config
