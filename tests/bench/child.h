// The ideals' child process, started as the driver starts a proxy: by
// path, with pipes for its standard input and output.
#pragma once

#include <string>

#include "platform/platform.h"

namespace orvan::bench {

class Child {
public:
    Child() = default;
    ~Child() { Close(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // mode as the child takes it ("stream:<bytes>", "echo:<bytes>").
    bool Start(const std::string& mode);
    // Our ends; closing them ends the child.
    void Close();
    platform::OsHandle input() const { return toChild_; }
    platform::OsHandle output() const { return fromChild_; }

private:
    platform::OsHandle toChild_ = platform::kNoHandle;
    platform::OsHandle fromChild_ = platform::kNoHandle;
};

}  // namespace orvan::bench
