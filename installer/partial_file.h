// The partial file of one download in the held download cache: `<name>.part`, made by the
// installer (mode 0600) and continued by later attempts and runs, and beside it the record
// `<name>.part.prefix` of how many bytes at its start are complete (a file written in place by
// parallel ranges has holes past them, so its length says nothing). The record is replaced,
// never overwritten: a kill leaves the old record or the new one.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "fs.h"

namespace velmora {

class PartialFile {
 public:
  PartialFile(const HeldDir& dir, std::string name) : dir_(dir), name_(std::move(name)) {}

  // Opens what an earlier attempt or run left, when it is a regular file in the cache: its bytes
  // up to the recorded prefix (a record that cannot be read keeps none), or else up to its
  // length, are kept. Nothing is kept when there is no such file, and a file longer than
  // `maxBytes` (when not negative), which cannot be a piece of the file, is discarded.
  void openKept(int64_t maxBytes = -1);
  // Empties the partial file (created when there is none yet) for a fetch from the start.
  Status startOver();
  // Drops everything past the first `n` bytes (a parallel run's holes), which are kept.
  Status keepOnly(int64_t n);

  // Records that the first `n` bytes are complete.
  Status recordPrefix(int64_t n);
  void removeRecord();
  // Removes the partial file and its record.
  void discard();
  // Renames the partial file to the final name and removes the record.
  Status commit();

  bool isOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Takes the descriptor (after commit: the final file's).
  UniqueFd release() { return std::move(fd_); }
  int64_t kept() const { return kept_; }
  void setKept(int64_t n) { kept_ = n; }
  const std::string& name() const { return name_; }
  std::string partName() const { return name_ + ".part"; }
  std::string recordName() const { return name_ + ".part.prefix"; }
  std::string path() const { return dir_.pathOf(partName()); }

 private:
  const HeldDir& dir_;
  std::string name_;
  UniqueFd fd_;
  int64_t kept_ = 0;
};

}  // namespace velmora
