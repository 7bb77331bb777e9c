// The console lines of a download, as a run shows them under "[2/5]" and "[3/5]": the events of a
// download turned into their indented lines, each written whole.
#pragma once

#include "download_events.h"

namespace velmora {

// The line `e` shows, "" for an event that shows none (the prefix's growth).
std::string downloadLine(const DownloadEvent& e);

// A sink that prints each event's line to the console.
DownloadSink downloadLines();

}  // namespace velmora
