// Archive extraction and binary placement: unpacks a gzip-compressed tar archive into a
// directory, moves the plain files of one directory into another and makes them executable.
#pragma once

#include <string>

#include "error.h"

namespace velmora {

// Unpacks the tar.gz file `archivePath` into `destDir`. Only regular files, directories and
// symbolic links are created; every other entry kind is skipped. An entry whose name climbs out
// of `destDir`, or whose path is or leads through a symbolic link below `destDir` (made by this
// archive, an earlier run or anyone else), is skipped: nothing is written through such a link.
// `destDir` itself may be a link. A name longer than PATH_MAX - 1 bytes ends the extraction with
// an error. Entries get their own permission bits (umask applied); existing files and
// directories keep their modes, existing symbolic links stay as they are.
// The archive is opened without following a link, and only a regular file is read.
Status extractTarGz(const std::string& archivePath, const std::string& destDir);
// The same for the archive open as `archiveFd`, read from its start with positional reads
// (`archivePath` names it in messages): the bytes unpacked are those of that open file, whatever
// has happened to its name since it was checked.
Status extractTarGz(int archiveFd, const std::string& archivePath, const std::string& destDir);

// Renames every entry of `srcDir` that is not a directory and whose name does not begin with "."
// to the same name in `dstDir`, replacing what is there. Stops at the first failure. Neither
// directory is followed when it is itself a symbolic link ("open <dir>: is a symbolic link"); the
// directories above them are the caller's to check (checkNoSymlinkBelow).
Status moveBinFiles(const std::string& srcDir, const std::string& dstDir);

// Sets mode 0755 on every entry of `dir` that is not a directory or a symbolic link; no link is
// followed, `dir` itself included. Stops at the first failure.
Status setBinPermissions(const std::string& dir);

}  // namespace velmora
