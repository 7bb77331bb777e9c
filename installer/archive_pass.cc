#include "archive_pass.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "download.h"
#include "fs.h"
#include "sha256.h"

namespace velmora {

namespace {

// Read at a time: as much as the gzip reader asks for at once (inflated in about half a
// millisecond).
constexpr size_t kPieceSize = 128 * 1024;
// How often a thread waiting for the verdict looks for a piece to hash.
constexpr std::chrono::microseconds kLookEvery{100};

bool isNoRoom(const Status& s) {
  return !s && (s.code() == std::errc::no_space_on_device ||
                s.code() == std::error_code(EDQUOT, std::generic_category()));
}

}  // namespace

ArchivePass::ArchivePass(GrowingFile& file, std::string path, std::string expectedSHA256,
                         std::string destDir, UnpackOptions options)
    : file_(file),
      path_(std::move(path)),
      expected_(std::move(expectedSHA256)),
      destDir_(std::move(destDir)),
      options_(std::move(options)) {}

ArchivePass::~ArchivePass() {
  if (thread_.joinable()) {
    file_.abandon();
    thread_.join();
  }
}

Status ArchivePass::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error(format("start the unpacking of %s: %s", path_, e.what()), e.code());
  }
  return {};
}

Status ArchivePass::verdict() {
  const uint64_t generation = file_.now().generation;
  std::unique_lock<std::mutex> lock(mu_);
  // While it waits, this thread hashes what the pass reads. The pass does not wake it for each
  // piece (a wake-up would cost the pass more than the hashing): it looks every kLookEvery, well
  // within the time the pass takes to inflate a piece.
  for (;;) {
    if (takePiece(lock)) continue;
    if (ended_ || (verdict_ && verdict_->first == generation)) break;
    said_.wait_for(lock, kLookEvery);
  }
  if (verdict_ && verdict_->first == generation) return verdict_->second;
  return errorf("计算哈希失败: %v", Error(format("%s: the unpacking ended early", path_)));
}

PassResult ArchivePass::finish() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

void ArchivePass::help() {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (lock.owns_lock()) takePiece(lock);
}

bool ArchivePass::takePiece(std::unique_lock<std::mutex>& lock) {
  if (piece_.data == nullptr || piece_.taken) return false;
  piece_.taken = true;
  const Piece p = piece_;
  Sha256* hash = hash_;
  lock.unlock();
  const bool ok = hash->update(p.data, p.size);
  lock.lock();
  hashOk_ = hashOk_ && ok;
  piece_ = Piece();
  hashed_.notify_all();
  return true;
}

void ArchivePass::settle() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!takePiece(lock)) hashed_.wait(lock, [&] { return piece_.data == nullptr; });
}

void ArchivePass::offer(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  piece_ = Piece{data, size, false};
}

void ArchivePass::publish(uint64_t generation, const Status& verdict) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    verdict_.emplace(generation, verdict);
  }
  said_.notify_all();
}

// Removes what the pass made of a fill.
Status ArchivePass::clean() {
  if (!options_.tree.empty()) return removeAll(joinPath(destDir_, options_.tree));
  UniqueFd dir(::open(destDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno == ENOENT ? Status() : sysError("open", destDir_);
  return emptyDirAt(dir.get(), destDir_);
}

void ArchivePass::run() {
  uint64_t generation = 0;
  PassResult result;
  for (;;) {
    GrowingFile::View v = file_.now();
    if (v.abandoned) break;
    if (v.fd == nullptr || v.generation == generation) {
      // Nothing to read yet, or the fill just judged failed: the next one.
      v = file_.waitNext(generation);
      if (v.abandoned) break;
    }
    generation = v.generation;
    FillResult r = onePass(generation);
    if (r.abandoned) break;
    if (r.restarted) continue;
    // What a fill that failed its digest made is gone before the verdict is told.
    if (!r.digest) (void)clean();
    publish(generation, r.digest);
    if (r.digest) {
      result.verified = true;
      result.unpacked = r.unpacked;
      result.noRoom = isNoRoom(r.unpacked);
      result.overBound = !r.unpacked && r.unpacked.code() == Errc::kTooLarge;
      break;
    }
  }
  if (!result.verified) (void)clean();
  {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = result;
    ended_ = true;
  }
  said_.notify_all();
}

ArchivePass::FillResult ArchivePass::onePass(uint64_t generation) {
  FillResult r;
  // A fill starts from an empty destination: nothing an earlier fill made may stay.
  Status unpackable = clean();
  Sha256 hash;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hash_ = &hash;
    hashOk_ = hash.ok();
  }
  // The gzip reader's input: each piece is read into it and offered to be hashed while it is
  // inflated. It outlives the unpacking, so no helper ever reads memory that was let go.
  auto piece = std::make_unique<char[]>(kPieceSize);
  UnpackOptions options = options_;
  options.input = {piece.get(), kPieceSize};
  // Whatever ends the fill, no one hashes into `hash` once it is gone.
  struct Settled {
    ArchivePass* pass;
    ~Settled() {
      pass->settle();
      std::lock_guard<std::mutex> lock(pass->mu_);
      pass->hash_ = nullptr;
    }
  } settled{this};
  int64_t at = 0;
  std::optional<Error> readErr;
  // Hands out the next bytes of the contiguous prefix, waiting for it to grow; every byte handed
  // out is hashed, in order.
  auto pull = [&](char* buf, size_t n) -> Result<size_t> {
    settle();
    for (;;) {
      const GrowingFile::View v = file_.wait(generation, at);
      if (v.generation != generation) {
        r.restarted = true;
        return Error(format("%s: the download started over", path_), errnoCode(ECANCELED));
      }
      if (v.abandoned) {
        r.abandoned = true;
        return Error(format("%s: the download ended", path_), errnoCode(ECANCELED));
      }
      if (v.prefix > at) {
        const size_t want = size_t(std::min<int64_t>(int64_t(n), v.prefix - at));
        Result<size_t> got = preadSome(v.fd->get(), buf, want, at, path_);
        if (got && got.value() == 0) {
          got = Error(
              format("read %s: the file ends at %d bytes, inside what was written", path_, at));
        }
        if (!got) {
          readErr = got.error();
          return got.error();
        }
        offer(buf, got.value());
        at += int64_t(got.value());
        return got.value();
      }
      if (v.total >= 0) return size_t(0);  // the whole file is read
    }
  };

  r.unpacked = unpackable ? extractFrom(pull, destDir_, options) : unpackable;
  if (r.restarted || r.abandoned) return r;
  // The archive is hashed to its end whatever the unpacking did.
  if (!readErr) {
    for (;;) {
      Result<size_t> n = pull(piece.get(), kPieceSize);
      if (r.restarted || r.abandoned) return r;
      if (!n || n.value() == 0) break;
    }
  }
  settle();
  bool hashOk;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hashOk = hashOk_;
  }
  if (readErr) {
    r.digest = errorf("计算哈希失败: %v", *readErr);
  } else if (!hashOk) {
    r.digest = errorf("计算哈希失败: %v", Error{"sha256: digest update failed"});
  } else {
    r.digest = matchSHA256(hash.finish(), expected_);
  }
  return r;
}

}  // namespace velmora
