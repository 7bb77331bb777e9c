/*
 * Writer calls change one shared View under mu_ and then wake every waiter on changed_; reader
 * calls sleep on changed_ until their predicate about that View holds and return a copy of it.
 * dev_ and ino_ identify the file being filled, and report compares them and the prefix to choose
 * between continuing (grew) and restarting (begin). A restart bumps generation, which is how a
 * reader learns that what it read is void.
 */
#include "growing_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace velmora {

void GrowingFile::begin(int fd, int64_t kept) {
  auto copy = std::make_shared<UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  // Zero-filled so that a failed fstat leaves device and inode at 0.
  struct stat st {};
  (void)::fstat(fd, &st);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the same file goes on: another one (a new copy) starts over.
    const bool continues = view_.fd != nullptr && view_.total < 0 && kept >= view_.prefix &&
                           st.st_dev == dev_ && st.st_ino == ino_;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (!continues) {
      ++view_.generation;
      view_.prefix = 0;
    }
    view_.fd = std::move(copy);
    // Either way this ends at kept: a continuation requires kept >= prefix, and a restart has just
    // set prefix to 0.
    view_.prefix = std::max(view_.prefix, kept);
    view_.total = -1;
  }
  changed_.notify_all();
}

void GrowingFile::report(int fd, int64_t prefix) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  bool growing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The same test as begin's continuation; an equal prefix goes to grew, which ignores it.
    growing = view_.fd != nullptr && view_.total < 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
              prefix >= view_.prefix;
  }
  if (growing) {
    grew(prefix);
  } else {
    begin(fd, prefix);
  }
}

void GrowingFile::grew(int64_t prefix) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (prefix <= view_.prefix) return;
    view_.prefix = prefix;
  }
  changed_.notify_all();
}

void GrowingFile::complete(int64_t total) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting prefix to total also satisfies wait's prefix test for a reader holding fewer bytes.
    view_.prefix = total;
    view_.total = total;
  }
  changed_.notify_all();
}

void GrowingFile::abandon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    view_.abandoned = true;
  }
  changed_.notify_all();
}

GrowingFile::View GrowingFile::wait(uint64_t generation, int64_t have) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] {
    return view_.abandoned || view_.generation != generation || view_.prefix > have ||
           view_.total >= 0;
  });
  // A copy is returned, so the caller reads it without holding mu_.
  return view_;
}

GrowingFile::View GrowingFile::waitNext(uint64_t generation) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return view_.abandoned || view_.generation != generation; });
  return view_;
}

GrowingFile::View GrowingFile::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return view_;
}

}  // namespace velmora
