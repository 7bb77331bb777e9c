// The console lines of a download, as a run shows them under "[2/5]" and "[3/5]": the events of a
// download turned into their indented lines, each written whole.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "download_events.h"

namespace velmora {

// The line `e` shows, "" for an event that shows none (the prefix's growth).
std::string downloadLine(const DownloadEvent& e);

// A sink that prints each event's line to the console.
DownloadSink downloadLines();

// The lines of a download that runs beside another, held back until the other's lines are
// out: release() prints what was held, in order, and from then on each line as it comes. Of a
// run of progress lines only the last is held (each would overwrite the one before), so what is
// held stays small however long the other download takes.
class HeldLines {
 public:
  // The sink for the download (any thread); it refers to this object.
  DownloadSink sink();
  void release();

 private:
  void take(const std::string& line, bool progress);

  std::mutex mu_;  // held while a line is printed, so that the replay and what follows keep order
  bool released_ = false;
  std::vector<std::string> held_;
  bool lastIsProgress_ = false;
};

}  // namespace velmora
