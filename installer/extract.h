// Archive extraction and binary placement: unpacks a gzip-compressed tar archive into a
// directory, moves the plain files of one directory into another and makes them executable, and
// says beforehand how much room an extraction needs.
//
// Extraction replaces every regular file by rename: the data goes to a new temporary name in the
// target's directory (kTempPrefix, created with O_EXCL, never through a link), which is then
// renamed over the target. A running program keeps its old copy, a mapped library is never
// rewritten under its user, and nobody sees a partly written file under its final name. Such a
// name is removed when its entry fails, and any that a cut-off earlier run left in a directory
// that receives a file is removed when the extraction first writes there. Names that begin with
// kTempPrefix are the installer's own in every directory an archive writes to.
//
// Nothing is flushed to the disk here; the caller flushes the file system once (syncfs).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "trees.h"

namespace velmora {

inline constexpr std::string_view kTempPrefix = ".velmora-tmp-";

// Unpacks the tar.gz file `archivePath` into `destDir`. Only regular files, directories and
// symbolic links are created; every other entry kind is skipped. An entry whose name climbs out
// of `destDir`, or whose path is or leads through a symbolic link below `destDir` (made by this
// archive, an earlier run or anyone else), is skipped: nothing is written through such a link.
// `destDir` itself may be a link. A name longer than PATH_MAX - 1 bytes ends the extraction with
// an error. Entries get their own permission bits (umask applied); a replaced file keeps its mode
// and owner, existing directories keep their modes, existing symbolic links stay as they are.
// A directory, FIFO, device or socket in a file's place fails the extraction.
// The archive is opened without following a link, and only a regular file is read.
Status extractTarGz(const std::string& archivePath, const std::string& destDir);
// The same for the archive open as `archiveFd`, read from its start with positional reads
// (`archivePath` names it in messages): the bytes unpacked are those of that open file, whatever
// has happened to its name since it was checked.
// With `replaceLinks` (an installation in place over a tree whose links the release may
// change), a file or a link of the archive replaces a link of that name (the link itself, never
// what it points to), and a link of the archive replaces a file; entries below a link are still
// skipped.
Status extractTarGz(int archiveFd, const std::string& archivePath, const std::string& destDir,
                    bool replaceLinks = false);

// The compressed bytes of an archive as an extraction pulls them: up to `n` bytes into `buf`,
// their count, 0 at the end, or the source's error (which ends the extraction with its code).
using ArchiveSource = std::function<Result<size_t>(char* buf, size_t n)>;

// How extractFrom unpacks.
struct UnpackOptions {
  bool replaceLinks = false;  // as for extractTarGz
  // The archive's one top directory below the destination ("docker"), or "" for none: an entry
  // that lands elsewhere in the destination ends the extraction ("<path> lies outside <tree>",
  // Errc::kArchive) before it is written.
  std::string tree;
  // The destination as messages name it (the live tree's paths for a stage), or "" for itself.
  std::string shownDest;
  // Told of what is about to be written: `bytes` of file data, `inodes` new entries (a file, a
  // directory, a link). An error stops the extraction with it, as a write that failed.
  std::function<Status(int64_t bytes, int64_t inodes)> room;
  // Bounds what the gzip data may decode to (0: no bound): 64 MiB and this many times the
  // compressed bytes read so far. Beyond it the extraction ends (Errc::kTooLarge): a gzip bomb
  // costs no more than its own size, many times over.
  uint32_t maxRatio = 0;
  // Given what the archive makes below `tree`, as it is unpacked.
  ReleaseShape* shape = nullptr;
  // The buffer the compressed bytes are read into, when the caller has one that it reads as well
  // (the source is then always called with it); empty: the unpacking has its own.
  std::span<char> input;
};

// Unpacks the tar.gz stream that `source` delivers into `destDir`, as extractTarGz does.
Status extractFrom(const ArchiveSource& source, const std::string& destDir,
                   const UnpackOptions& options);

// Renames every entry of `srcDir` that is not a directory and whose name does not begin with "."
// to the same name in `dstDir`, replacing what is there. Stops at the first failure. Neither
// directory is followed when it is itself a symbolic link ("open <dir>: is a symbolic link"); the
// directories above them are the caller's to check (checkNoSymlinkBelow).
Status moveBinFiles(const std::string& srcDir, const std::string& dstDir);

// Sets mode 0755 on every entry of `dir` that is not a directory or a symbolic link; no link is
// followed, `dir` itself included. Stops at the first failure.
Status setBinPermissions(const std::string& dir);

// --- Room ------------------------------------------------------------------------------------

// What unpacking needs on the destination's file system above what is in use there now: the most
// at any moment (`peak*`), and what stays in use at the end (`net*`, below zero when the archive
// gives back more than it takes). Bytes are whole blocks of the file system.
struct RoomNeed {
  int64_t peakBytes = 0, netBytes = 0;
  int64_t peakInodes = 0, netInodes = 0;
};
// `first` followed by `second`.
RoomNeed then(const RoomNeed& first, const RoomNeed& second);

// A bound that costs two small reads: from the size of the unpacked stream that the gzip trailer
// (ISIZE) gives. Every tar entry takes at least 512 bytes of that stream, and on the disk at most
// its data rounded up to a block plus one block, so the stream's size times blockSize / 512
// bounds the blocks and its size / 512 the inodes. Nothing is given back. No bound (nullopt) when
// the trailer cannot be the size of the tar stream (not a whole number of 512-byte blocks, or
// smaller than the compressed data). The trailer describes the last gzip member alone, modulo
// 4 GiB: for an archive of several members, or one that unpacks to 4 GiB or more, the bound may
// be too small (the release tool makes one member, and releases are far smaller).
std::optional<RoomNeed> roomBoundFromTrailer(int archiveFd, uint64_t blockSize);

// A pass over the archive's headers (the data is decompressed, never written), counting what
// extracting into `destDir` as it is now would take: a regular file its size in whole blocks and
// an inode, a directory or a symbolic link that does not exist yet an inode (and a block for a
// directory or a link too long to live in its inode). A regular file that replaces one with no
// other link gives back that file's blocks and inode once it is in place; entries that
// extraction skips cost nothing. Fails on a fault in the archive, as extraction would.
Result<RoomNeed> roomByHeaders(int archiveFd, const std::string& archivePath,
                               const std::string& destDir, uint64_t blockSize);

// One pass over the archive's headers that tells, before anything is stopped, everything the
// choice between a staged and an in-place installation needs.
struct ArchiveSurvey {
  RoomNeed inPlace;    // unpacking into `destDir` as it is now, links replaced (roomByHeaders)
  RoomNeed fresh;      // unpacking into an empty directory (a stage)
  ReleaseShape shape;  // what the archive makes below `tree`, relative to it
  // The first entry that lands in `destDir` but not in `tree` (an engine archive's entry
  // outside docker/).
  std::optional<std::string> outside;
  // The first target where unpacking in place would meet another kind than the archive's: a
  // directory where it has a file or a link, a file or a link where it has a directory, or a
  // link of the installed tree on the way to an entry.
  std::optional<std::string> clash;
};
// `tree` is the archive's top directory below `destDir` ("docker"), or "" for the whole archive.
// Fails on a fault in the archive, as extraction would.
Result<ArchiveSurvey> surveyArchive(int archiveFd, const std::string& archivePath,
                                    const std::string& destDir, std::string_view tree,
                                    uint64_t blockSize);

}  // namespace velmora
