/*
 * Keeps a download's partial file and its prefix record in step. openKept rebuilds kept() and
 * keptBeyond() from what is on disk, trusting a readable record over the file length. startOver,
 * keepOnly, recordPrefix and commit change the file, the record or both. prefixRecordText produces
 * the record's text, and parsePrefixRecord checks and reads it.
 */
#include "partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace velmora {

namespace {

// The most a record may hold: enough for every range an attempt can make.
constexpr size_t kMaxRecordBytes = 4096;

// A decimal number at the start of `v`, taken off it.
bool takeNumber(std::string_view& v, int64_t& out) {
  size_t i = 0;
  out = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    // The guard stops before out * 10 + 9 could pass INT64_MAX, so an overlong number fails, as
    // does text with no leading digit.
    if (out > (INT64_MAX - 9) / 10) return false;
    out = out * 10 + (v[i] - '0');
  }
  v.remove_prefix(i);
  return i > 0;
}

}  // namespace

std::string prefixRecordText(int64_t prefix, const std::vector<ByteRange>& beyond) {
  // For prefix 100 and one range [200, 300), the text is "100\n200 300\n".
  std::string text = std::to_string(prefix) + "\n";
  for (const ByteRange& r : beyond) {
    text += std::to_string(r.start) + " " + std::to_string(r.end) + "\n";
  }
  return text;
}

bool parsePrefixRecord(std::string_view text, int64_t& prefix, std::vector<ByteRange>& beyond) {
  beyond.clear();
  if (!takeNumber(text, prefix)) return false;
  // A record of an older installer ends after the count, with or without its newline.
  if (text.empty()) return true;
  if (text[0] != '\n') return false;
  text.remove_prefix(1);
  int64_t last = prefix;
  while (!text.empty()) {
    ByteRange r;
    if (!takeNumber(text, r.start) || text.empty() || text[0] != ' ') return false;
    text.remove_prefix(1);
    if (!takeNumber(text, r.end) || text.empty() || text[0] != '\n') return false;
    text.remove_prefix(1);
    // Each range must start past the previous end (the prefix, for the first range) and must not
    // be empty. "100\n100 200\n" fails, and so do adjacent ranges.
    if (r.start <= last || r.end <= r.start) return false;
    beyond.push_back(r);
    last = r.end;
  }
  return true;
}

void PartialFile::openKept(int64_t maxBytes) {
  // All state is reset first, so every early return leaves nothing kept and no descriptor held.
  fd_.reset();
  kept_ = 0;
  beyond_.clear();
  const int dir = dir_.fd.get();
  Result<UniqueFd> f = openRegularFileAt(dir, partName(), path(), true);
  if (!f) return;
  struct stat st {};
  if (::fstat(f.value().get(), &st) != 0) return;
  if (maxBytes >= 0 && st.st_size > maxBytes) {
    discard();
    return;
  }
  int64_t have = st.st_size;
  std::vector<ByteRange> beyond;
  if (Result<UniqueFd> rec = openRegularFileAt(dir, recordName(), dir_.pathOf(recordName()))) {
    Result<std::string> text =
        readFileAt(rec.value().get(), dir_.pathOf(recordName()), kMaxRecordBytes);
    int64_t recorded = 0;
    if (text && parsePrefixRecord(text.value(), recorded, beyond)) {
      // For example, a 500-byte file with the record "300\n350 400\n600 700\n" keeps 300 bytes and
      // [350, 400). [600, 700) is dropped because the file ends at 500.
      have = std::min(have, recorded);
      // Only ranges the file holds, past the prefix it really has.
      std::erase_if(beyond,
                    [&](const ByteRange& r) { return r.start <= have || r.end > st.st_size; });
    } else {
      // A record that exists but cannot be read or parsed keeps no bytes, whereas no record at all
      // keeps the file's whole length.
      have = 0;
      beyond.clear();
    }
  }
  fd_ = std::move(f).value();
  kept_ = have;
  beyond_ = std::move(beyond);
}

Status PartialFile::startOver() {
  kept_ = 0;
  beyond_.clear();
  if (!fd_.valid()) {
    Result<UniqueFd> created = createFileAt(dir_.fd.get(), partName(), path(), 0600);
    if (!created) return created.error();
    fd_ = std::move(created).value();
  } else if (::ftruncate(fd_.get(), 0) != 0) {
    return sysError("truncate", path());
  }
  // The record goes after the truncation. A kill between the two leaves a record against an empty
  // file, and openKept reduces that to nothing kept: have is capped by the length 0, and every
  // range ends past it.
  removeRecord();
  return {};
}

Status PartialFile::keepOnly(int64_t n) {
  // Only the file and the in-memory state change; the record on disk is left as it is.
  if (::ftruncate(fd_.get(), off_t(n)) != 0) return sysError("truncate", path());
  kept_ = n;
  beyond_.clear();
  return {};
}

Status PartialFile::recordPrefix(int64_t n, const std::vector<ByteRange>& beyond) {
  const std::string tmp = recordName() + ".tmp";
  Result<UniqueFd> f = createFileAt(dir_.fd.get(), tmp, dir_.pathOf(tmp), 0600);
  if (!f) return f.error();
  if (Status s = writeAll(f.value().get(), prefixRecordText(n, beyond), dir_.pathOf(tmp)); !s) {
    return s;
  }
  // The record is written whole under a temporary name and renamed over the old one, so a reader
  // sees either the old record or the new one, complete.
  if (::renameat(dir_.fd.get(), tmp.c_str(), dir_.fd.get(), recordName().c_str()) != 0) {
    return sysError("renameat", dir_.pathOf(tmp));
  }
  return {};
}

// A failure, such as there being no record, is ignored.
void PartialFile::removeRecord() { ::unlinkat(dir_.fd.get(), recordName().c_str(), 0); }

void PartialFile::discard() {
  ::unlinkat(dir_.fd.get(), partName().c_str(), 0);
  removeRecord();
}

Status PartialFile::commit() {
  if (::renameat(dir_.fd.get(), partName().c_str(), dir_.fd.get(), name_.c_str()) != 0) {
    return sysError("renameat", path());
  }
  // fd_ stays open and, after the rename, refers to the final file.
  removeRecord();
  return {};
}

}  // namespace velmora
