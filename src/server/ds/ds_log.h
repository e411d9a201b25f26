// The data source's log: a text file, never the application's console.
// The "log" setting names it, else orvan.ds.log in the user's temp folder
// (the source's own folder is the system's, not the user's to write).
#pragma once

#include <string>

#include "server/ds/ds_settings.h"

namespace orvan::ds {

void OpenDsLog(const DsSettings& settings);
// One line; any thread.
void DsLog(const std::string& line);

}  // namespace orvan::ds
