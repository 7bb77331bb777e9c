// A release read from a directory of the device (--from DIR) instead of the mirrors. DIR is laid
// out as a mirror publishes a release: version.txt, version.txt.sig in a build with a release
// key, and the archives. What is read from it is checked as a mirror's copy is (the manifest's
// signature in a keyed build, each archive's SHA-256 against the manifest) and handed on as an
// open, verified descriptor. No name is resolved and no connection made.
//
// Who vouches for the bytes: in a keyed build the signature vouches for the manifest, and the
// manifest for the archives, so DIR may be anywhere (a disk carried from device to device).
// Without a key the manifest in DIR is all that vouches for the archives and the script they
// hold, which run as root: DIR and every file read from it must then be root's and writable by no
// one else, reached from "/" without a symbolic link, and no directory above DIR may be one that
// another user can change (the shell user's /data/local/tmp, the storage disk; /data belongs to
// the system user, which counts as the system's own). In either build every file is opened
// without following a link and only as a regular file (a FIFO never holds the reader).
//
// A file that someone other than root could still change after its check (a keyed build's copy
// on a storage disk) is never read twice as it is: either it is read once by a pass that hashes
// exactly the bytes it unpacks (openLocalArchive, judgeLocalArchive), or it is copied while it is
// hashed into an unnamed file only root can reach, and that copy is what is handed on
// (readLocalArchive, copyLocalArchive): what is unpacked is what was verified.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "download.h"
#include "download_events.h"
#include "error.h"
#include "fs.h"
#include "manifest.h"
#include "signature.h"

namespace velmora {

// What a release directory must satisfy. The defaults are the installer's; tests point `top` and
// `copyDir` into a temporary directory, name their own user as `owner` and give a key.
struct LocalSourceRules {
  std::string_view releaseKeyPem = kReleaseKeyPem;  // empty: a build without a release key
  uid_t owner = 0;                                  // whose DIR and files must be (no key)
  // Who may own a directory above DIR, and which groups may write one (no key): root and the
  // system user, as /data on Android.
  std::vector<uid_t> trustedOwners{0, 1000};
  std::vector<gid_t> trustedGroups{0, 1000};
  std::string top = "/";                          // where the walk to DIR starts (no key)
  std::string copyDir = std::string(kDataLocal);  // where a keyed build makes its private copies
};

// DIR, held open, with the build's release keys.
struct LocalRelease {
  UniqueFd dir;
  std::string path;  // DIR as given, cleaned
  std::optional<ReleaseKeys> keys;
  bool rootOnly = false;  // DIR passed the rules of a build without a key
  LocalSourceRules rules;
  std::string pathOf(std::string_view name) const { return joinPath(path, name); }
};

// Opens DIR (an absolute path) as the rules ask. Fails with "<DIR>: <why>", naming the directory
// that breaks a rule and what would do instead.
Result<LocalRelease> openLocalRelease(const std::string& dir, const LocalSourceRules& rules = {});

// The manifest in DIR for this device's architecture: at most kMaxManifestBytes, read once; in a
// keyed build only with a valid version.txt.sig over those bytes. Errors name the file:
// "<DIR>/version.txt: <why>".
Result<VersionInfo> readLocalVersionInfo(const LocalRelease& from);
// The same for the architecture tag `arch` (for tests: no `uname`).
Result<VersionInfo> readLocalVersionInfo(const LocalRelease& from, std::string_view arch);

// The archive `name` in DIR, open for reading, once its SHA-256 matches `expectedSHA256` (and it
// holds at most `maxBytes`). Tells `events` the digest's verdict (kVerified, or kDigestFailed
// with the mismatch; no mirror). Errors: "<DIR>/<name>: <why>".
Result<UniqueFd> readLocalArchive(const LocalRelease& from, const std::string& name,
                                  const std::string& expectedSHA256, int64_t maxBytes,
                                  const DownloadSink& events = {});

// An archive of DIR opened as readLocalArchive opens it (never through a link, a regular file
// only, the owner's alone in a build without a key, at most the manifest's size), not read yet.
struct LocalArchive {
  UniqueFd fd;
  std::string path;  // <DIR>/<name>
  int64_t size = 0;  // its length when it was opened: what a reader takes of it
  // Someone other than root could change it after its check: once judged, it is read again only
  // through copyLocalArchive.
  bool changeable = false;
};

// Opens the archive `name` in DIR for a judge that reads it once (the stage's pass, which hashes
// exactly what it unpacks). Errors: "<DIR>/<name>: <why>".
Result<LocalArchive> openLocalArchive(const LocalRelease& from, const std::string& name,
                                      int64_t maxBytes);

// The digest's verdict on `archive` taken by `judge` (given the descriptor and `archive.size`) in
// place of a hash of its own, told to `events` as readLocalArchive tells it. Errors:
// "<DIR>/<name>: <why>".
Status judgeLocalArchive(const LocalArchive& archive, const CopyJudge& judge,
                         const DownloadSink& events = {});

// A private copy of the archive `name` (open as `fd`) made as it is hashed, once that digest
// matches `expectedSHA256`: for a changeable archive judged already that must be read again.
// Nothing is told; errors: "<DIR>/<name>: <why>".
Result<UniqueFd> copyLocalArchive(const LocalRelease& from, const std::string& name, int fd,
                                  const std::string& expectedSHA256, int64_t maxBytes);

}  // namespace velmora
