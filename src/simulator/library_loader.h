// Loads the driver the way a host engine does: by path, at run time.
#pragma once

#include <string>

namespace orvan::host {

class Library {
public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();
    bool Open(const std::string& path, std::string* error);
    void* Symbol(const char* name) const;
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

// The folder of the running program, with its trailing separator.
std::string ProgramFolder();
// The driver's file name on this platform.
const char* DriverFileName();

}  // namespace orvan::host
