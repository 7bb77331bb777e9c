// One pass over an archive while its download fills it: the file's contiguous prefix is read
// through the download's own descriptor as it grows, each piece hashed and then inflated and
// unpacked into its destination (a stage beside the installed tree), on a thread of its own. The
// digest's verdict comes at the end of the same pass and is taken of exactly the bytes that were
// inflated: bytes changed on the disk after they were written fail it.
//
// Before the verdict nothing about the unpacking counts: whatever stops it (a fault in the tar
// or gzip data, a gzip bomb's bound, the stage's room), the archive is still hashed to its end,
// and only a matching digest makes the unpacking's outcome the archive's. A mismatch is the
// download's failed attempt; what the pass unpacked of that fill is removed, and the pass starts
// again with the next fill (another mirror's). Nothing the pass writes is trusted before
// finish() says the archive was verified.
//
// The download's side: GrowingFile's reports (begin, grew, complete, abandon) and, once a fill is
// complete, verdict(), which waits for the pass to reach the end.
//
// The hashing need not slow the unpacking: each piece the pass reads is handed to the unpacking
// and, at the same time, offered to whichever thread gets to it first. A download between its
// writes (help()) or a thread waiting for the verdict hashes it while the pass inflates it; a
// piece nobody took is hashed by the pass itself before it reads the next. Pieces are hashed one
// at a time, in order, from the very bytes the unpacking is given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "error.h"
#include "extract.h"
#include "growing_file.h"

namespace velmora {

// How a pass ended.
struct PassResult {
  bool verified = false;  // a fill's digest matched; false when the file was abandoned
  // The unpacking of the verified bytes: success, or what stopped it (the cause of "解压失败").
  Status unpacked;
  // The unpacking stopped for room (the room rule, or a write that found the disk full): the
  // stage does not fit, which is no fault of the archive.
  bool noRoom = false;
  // The unpacking stopped at the bound on what the gzip data may decode to (UnpackOptions::
  // maxRatio): a verified archive that packs tighter than the bound is to be unpacked again
  // without it.
  bool overBound = false;
};

class ArchivePass {
 public:
  // Unpacks what `file` receives into `destDir` with `options`; `path` names the archive in
  // messages, `expectedSHA256` is the manifest's digest. What the pass makes, and removes again
  // for a fill that fails, is `destDir`/`options.tree`, or everything in `destDir` when the
  // archive has no top directory of its own.
  ArchivePass(GrowingFile& file, std::string path, std::string expectedSHA256, std::string destDir,
              UnpackOptions options);
  // Ends the pass (the file is abandoned first when it is still being read).
  ~ArchivePass();
  ArchivePass(const ArchivePass&) = delete;
  ArchivePass& operator=(const ArchivePass&) = delete;

  // Starts the pass's thread; fails when no thread can be made.
  Status start();

  // The verdict on the fill that is complete now, once the pass has hashed it to its end:
  // success when it matches the manifest; a mismatch (Errc::kDigestMismatch) or a read that
  // failed otherwise, in downloadFile's words.
  Status verdict();

  // Waits for the pass's end (after a matching verdict, or once the file was abandoned).
  PassResult finish();

  // Hashes the piece the pass read last if no one has taken it yet; returns at once otherwise
  // (any thread).
  void help();

 private:
  struct FillResult {
    bool restarted = false;  // another generation began
    bool abandoned = false;
    Status digest;  // the verdict
    Status unpacked;
  };

  // The piece read last, until it is hashed.
  struct Piece {
    const char* data = nullptr;
    size_t size = 0;
    bool taken = false;
  };

  void run();
  FillResult onePass(uint64_t generation);
  // Under mu_ (held by `lock`): hashes the offered piece if no one has taken it.
  bool takePiece(std::unique_lock<std::mutex>& lock);
  // The pass's side: the piece read last is hashed (by whoever took it) before its buffer is
  // reused; then the next is offered.
  void settle();
  void offer(const char* data, size_t size);
  Status clean();
  void publish(uint64_t generation, const Status& verdict);

  GrowingFile& file_;
  const std::string path_;
  const std::string expected_;
  const std::string destDir_;
  const UnpackOptions options_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable said_;
  std::optional<std::pair<uint64_t, Status>> verdict_;  // the last fill's generation and verdict
  Piece piece_;
  class Sha256* hash_ = nullptr;  // the fill's, while it is read; used by whoever took a piece
  bool hashOk_ = true;
  std::condition_variable hashed_;
  bool ended_ = false;
  PassResult result_;
};

}  // namespace velmora
