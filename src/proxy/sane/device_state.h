// What an open device keeps between calls. Worker thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "page_reader.h"
#include "sane_api.h"
#include "sane_layer.h"

namespace orvan::refproxy::sane {

struct Device::State {
    const SaneApi* api = nullptr;
    SANE_Handle handle = nullptr;
    Limits limits;
    std::vector<OptionInfo> options;  // as last read from the device
    PageReader page;

    // Re-reads every descriptor.
    void LoadOptions();
    const OptionInfo* Find(std::string_view name) const;
    Status GetValue(const OptionInfo& option, OptionValue* value);
    Status SetValue(const OptionInfo& option, const OptionValue& value, SetResult* result);
    Status SetAuto(const OptionInfo& option, SetResult* result);
    // After a set: the device's flags, descriptors re-read when it asks, and
    // the value read back. Takes the name by value: a reload replaces the
    // descriptor it came from.
    Status AfterSet(std::string name, SANE_Int info, SetResult* result);
};

// A setting's text as a value of the option's type; false when it does not
// parse.
bool ParseOptionText(const OptionInfo& option, std::string_view text, OptionValue* value);

}  // namespace orvan::refproxy::sane
