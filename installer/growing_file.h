// A file that one thread fills while another reads it as it grows: the download reports the
// length of the file's contiguous prefix (the bytes from its start that are written and
// complete, whatever order parallel ranges arrive in), and the reader waits for that prefix to
// grow. Each report wakes the reader at once; nothing polls.
//
// A fill is one run of writes into one open file. A fill of the same file (by inode) that keeps
// at least the bytes reported so far (a mirror that continues what another left) goes on where
// the last one was; one that keeps fewer (the file truncated to start over) or another file (a
// new copy after a failed digest) begins a new generation, and what the reader made of the old
// one is void.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "fs.h"

namespace velmora {

class GrowingFile {
 public:
  // --- The writer's side ---
  // The file is now filled through `fd` (duplicated: the reader's copy lives while it reads),
  // with its first `kept` bytes complete already.
  void begin(int fd, int64_t kept);
  // The first `prefix` bytes are complete (a smaller number than before is ignored).
  void grew(int64_t prefix);
  // The file is whole at `total` bytes.
  void complete(int64_t total);
  // No further bytes will come (every mirror failed, or the run stops): the reader ends.
  void abandon();
  // A download's report that the file open as `fd` holds its final first `prefix` bytes: the
  // same file growing (grew), or another file or fewer bytes than before (begin).
  void report(int fd, int64_t prefix);

  // --- The reader's side ---
  struct View {
    uint64_t generation = 0;
    std::shared_ptr<const UniqueFd> fd;  // null before the first fill
    int64_t prefix = 0;
    int64_t total = -1;  // the whole file's length once it is complete
    bool abandoned = false;
  };
  // Waits until there is something new for a reader of `generation` that has `have` bytes: the
  // prefix beyond `have`, the file complete (at `have` or not), another generation, or the end.
  View wait(uint64_t generation, int64_t have);
  // Waits until a generation other than `generation` begins, or the end.
  View waitNext(uint64_t generation);
  // What is known now, without waiting.
  View now() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  View view_;
  dev_t dev_ = 0;  // the file being filled
  ino_t ino_ = 0;
};

}  // namespace velmora
