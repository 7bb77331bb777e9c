// The partial file of one download in the held download cache: `<name>.part`, made by the
// installer (mode 0600) and continued by later attempts and runs, and beside it the record
// `<name>.part.prefix` of which of its bytes are complete (a file written in place by parallel
// ranges has holes, so its length says nothing): a first line with the count of complete bytes
// at its start, then one line "START END" for each complete range beyond them (END exclusive,
// in order). The record is replaced, never overwritten: a kill leaves the old record or the new
// one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fs.h"

namespace velmora {

// Bytes [start, end) of a file.
struct ByteRange {
  int64_t start = 0, end = 0;
  bool operator==(const ByteRange&) const = default;
};

class PartialFile {
 public:
  PartialFile(const HeldDir& dir, std::string name) : dir_(dir), name_(std::move(name)) {}

  // Opens what an earlier attempt or run left, when it is a regular file in the cache: its bytes
  // up to the recorded prefix (a record that cannot be read keeps none), or else up to its
  // length, are kept, and so are the recorded ranges beyond them. Nothing is kept when there is
  // no such file, and a file longer than `maxBytes` (when not negative), which cannot be a piece
  // of the file, is discarded.
  void openKept(int64_t maxBytes = -1);
  // Empties the partial file (created when there is none yet) for a fetch from the start.
  Status startOver();
  // Drops everything past the first `n` bytes (a parallel run's holes and ranges), which are
  // kept.
  Status keepOnly(int64_t n);

  // Records that the first `n` bytes are complete, and the ranges `beyond` them.
  Status recordPrefix(int64_t n, const std::vector<ByteRange>& beyond = {});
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
  // The complete ranges kept beyond the first kept() bytes, in order.
  const std::vector<ByteRange>& keptBeyond() const { return beyond_; }
  const std::string& name() const { return name_; }
  std::string partName() const { return name_ + ".part"; }
  std::string recordName() const { return name_ + ".part.prefix"; }
  std::string path() const { return dir_.pathOf(partName()); }

 private:
  const HeldDir& dir_;
  std::string name_;
  UniqueFd fd_;
  int64_t kept_ = 0;
  std::vector<ByteRange> beyond_;
};

// The record's text, and the reverse (false for a text that is not a record).
std::string prefixRecordText(int64_t prefix, const std::vector<ByteRange>& beyond);
bool parsePrefixRecord(std::string_view text, int64_t& prefix, std::vector<ByteRange>& beyond);

}  // namespace velmora
