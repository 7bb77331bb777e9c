#include "partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace velmora {

namespace {

// The record's text: a decimal count and a newline. Anything else keeps nothing.
bool parsePrefixRecord(const std::string& text, int64_t& out) {
  out = 0;
  if (text.empty()) return false;
  for (char c : text) {
    if (c == '\n') break;
    if (c < '0' || c > '9' || out > (INT64_MAX - 9) / 10) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

void PartialFile::openKept(int64_t maxBytes) {
  fd_.reset();
  kept_ = 0;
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
  if (Result<UniqueFd> rec = openRegularFileAt(dir, recordName(), dir_.pathOf(recordName()))) {
    Result<std::string> text = readFileAt(rec.value().get(), dir_.pathOf(recordName()), 32);
    int64_t recorded = 0;
    have = text && parsePrefixRecord(text.value(), recorded) ? std::min(have, recorded) : 0;
  }
  fd_ = std::move(f).value();
  kept_ = have;
}

Status PartialFile::startOver() {
  kept_ = 0;
  if (!fd_.valid()) {
    Result<UniqueFd> created = createFileAt(dir_.fd.get(), partName(), path(), 0600);
    if (!created) return created.error();
    fd_ = std::move(created).value();
  } else if (::ftruncate(fd_.get(), 0) != 0) {
    return sysError("truncate", path());
  }
  removeRecord();
  return {};
}

Status PartialFile::keepOnly(int64_t n) {
  if (::ftruncate(fd_.get(), off_t(n)) != 0) return sysError("truncate", path());
  kept_ = n;
  return {};
}

Status PartialFile::recordPrefix(int64_t n) {
  const std::string tmp = recordName() + ".tmp";
  Result<UniqueFd> f = createFileAt(dir_.fd.get(), tmp, dir_.pathOf(tmp), 0600);
  if (!f) return f.error();
  if (Status s = writeAll(f.value().get(), std::to_string(n) + "\n", dir_.pathOf(tmp)); !s) {
    return s;
  }
  if (::renameat(dir_.fd.get(), tmp.c_str(), dir_.fd.get(), recordName().c_str()) != 0) {
    return sysError("renameat", dir_.pathOf(tmp));
  }
  return {};
}

void PartialFile::removeRecord() { ::unlinkat(dir_.fd.get(), recordName().c_str(), 0); }

void PartialFile::discard() {
  ::unlinkat(dir_.fd.get(), partName().c_str(), 0);
  removeRecord();
}

Status PartialFile::commit() {
  if (::renameat(dir_.fd.get(), partName().c_str(), dir_.fd.get(), name_.c_str()) != 0) {
    return sysError("renameat", path());
  }
  removeRecord();
  return {};
}

}  // namespace velmora
