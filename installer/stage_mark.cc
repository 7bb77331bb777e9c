/*
 * Writes, reads and removes the stage's verification mark, a two-line text naming the engine and
 * tools digests. formatStageMark and parseStageMark are inverses over lower-case digests.
 * markStageVerified writes that text to a temporary file in the open stage root, flushes it,
 * renames it into place and flushes the directory. readStageMark opens the mark, reads it within a
 * byte cap and hands the text to parseStageMark, so a missing, unreadable or malformed mark all
 * read as no mark.
 */
#include "stage_mark.h"

#include <fcntl.h>
#include <unistd.h>

#include "extract.h"
#include "fs.h"
#include "text.h"

namespace velmora {

namespace {

// A well-formed mark is 14+64+1 plus 11+64+1, which is 155 bytes, so this cap leaves room while
// bounding the read.
constexpr size_t kMaxMarkBytes = 512;

// Only lower-case hex passes, so a mark written by hand with upper-case digits is rejected even
// though formatStageMark lowers what it writes.
bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string formatStageMark(const StageVerdicts& v) {
  return format("DOCKER_SHA256=%s\nBIN_SHA256=%s\n", toLower(v.dockerSha256), toLower(v.binSha256));
}

std::optional<StageVerdicts> parseStageMark(std::string_view text) {
  constexpr std::string_view kDocker = "DOCKER_SHA256=", kBin = "BIN_SHA256=";
  // split keeps empty pieces, so text with exactly one final newline gives three pieces, the last
  // empty. A missing final newline gives two, and an extra line gives four; both are rejected.
  std::vector<std::string_view> lines = split(text, '\n');
  if (lines.size() != 3 || !lines[2].empty() || !lines[0].starts_with(kDocker) ||
      !lines[1].starts_with(kBin)) {
    return std::nullopt;
  }
  StageVerdicts v{std::string(lines[0].substr(kDocker.size())),
                  std::string(lines[1].substr(kBin.size()))};
  if (!isDigest(v.dockerSha256) || !isDigest(v.binSha256)) return std::nullopt;
  return v;
}

Status markStageVerified(const std::string& nextRoot, const StageVerdicts& v) {
  // O_NOFOLLOW makes the open fail when nextRoot's last component is a symbolic link. The
  // descriptor anchors the later create, rename and flush to this one directory.
  UniqueFd dir(::open(nextRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return sysError("open", nextRoot);
  const std::string tmpName = std::string(kTempPrefix) + "verified";
  const std::string path = joinPath(nextRoot, kVerifiedMarkName);
  Result<UniqueFd> fd = createFileAt(dir.get(), tmpName, joinPath(nextRoot, tmpName), 0600);
  if (!fd) return fd.error();
  if (Status s = writeAll(fd.value().get(), formatStageMark(v), path); !s) return s;
  // The contents are flushed before the rename, so the mark's name never points at text that has
  // not reached the disk.
  if (::fsync(fd.value().get()) != 0) return sysError("fsync", path);
  if (::renameat(dir.get(), tmpName.c_str(), dir.get(), std::string(kVerifiedMarkName).c_str()) !=
      0) {
    return sysError("rename", path);
  }
  // The directory is flushed so the rename itself survives a crash.
  if (::fsync(dir.get()) != 0) return sysError("fsync", nextRoot);
  return {};
}

std::optional<StageVerdicts> readStageMark(const std::string& nextRoot) {
  Result<UniqueFd> fd = openRegularFile(joinPath(nextRoot, kVerifiedMarkName));
  if (!fd) return std::nullopt;
  Result<std::string> text = readFileAt(fd.value().get(), nextRoot, kMaxMarkBytes);
  if (!text) return std::nullopt;
  return parseStageMark(text.value());
}

// A failed unlink is ignored.
void clearStageMark(const std::string& nextRoot) {
  (void)::unlink(joinPath(nextRoot, kVerifiedMarkName).c_str());
}

}  // namespace velmora
