// A program's text log: lines appended to a file and flushed at once, each
// with the writer's tag in front. A file that cannot be opened means no log.
// Any thread may write.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace orvan::config {

class LogFile {
public:
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { Close(); }

    void Open(const std::string& path);
    bool IsOpen();
    // "<tag>: <line>\n".
    void Write(const std::string& tag, const std::string& line);
    void Close();

private:
    std::mutex lock_;
    std::FILE* file_ = nullptr;
};

}  // namespace orvan::config
