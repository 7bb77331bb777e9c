/*
 * Fetches and parses a release's version.txt manifest. getVersionInfo downloads it into the cache
 * directory. In a build with release keys, a mirror's copy counts only once readSignedManifest has
 * read it, fetched that same mirror's version.txt.sig and verified it over exactly those bytes,
 * and the bytes verified are the ones parsed. Without keys, the downloaded file is read back and
 * parsed. parseVersionInfo takes the fields for one architecture and checks the version, the
 * digests, the kernel features and the optional sizes; the name helpers build archive file names
 * from the version and architecture.
 */
#include "manifest.h"

#include <optional>

#include "cmd.h"
#include "config.h"
#include "device_check.h"
#include "fs.h"
#include "signature.h"
#include "text.h"

namespace velmora {

namespace {

// An invalid value as it is shown: at most kMaxVersionLength bytes, cut at a character
// boundary and followed by "…" when it was longer, with control bytes escaped.
std::string shownVersion(std::string_view v) {
  if (v.size() <= kMaxVersionLength) return escapeUntrusted(v);
  // v is longer than the limit here, so v[cut] exists. Stepping back over UTF-8 continuation bytes
  // (10xxxxxx) keeps the cut from splitting a multibyte character.
  size_t cut = kMaxVersionLength;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return escapeUntrusted(v.substr(0, cut)) + "…";
}

// The version.txt open as `fd` as mirror `m` served it, once that mirror's version.txt.sig shows
// it signed by one of `keys`.
Result<std::string> readSignedManifest(HttpClient& client, const Mirror& m, int fd,
                                       const std::string& path, const ReleaseKeys& keys) {
  Result<std::string> text = readFileAt(fd, path, size_t(kMaxManifestBytes));
  if (!text) return errorf("无法读取 version.txt: %v", text.error());
  Result<std::string> sig =
      downloadSmallFile(client, format("%s/%s", m.base, kSignatureFileName), kSignatureSize);
  if (!sig) return errorf("无法下载 %s: %v", kSignatureFileName, sig.error());
  // The signature is checked over the text just read, and that same text is returned, so nothing
  // is read again after the check.
  if (Status v = verifyManifestSignature(text.value(), sig.value(), keys); !v) return v.error();
  return text;
}

// An archive's size as the manifest gives it: 1 to kMaxArchiveSize in decimal digits, no sign,
// no leading zero. Empty (absent) is -1.
Result<int64_t> parseArchiveSize(std::string_view key, std::string_view value) {
  if (value.empty()) return int64_t(-1);
  int64_t n = 0;
  // A leading '0' fails at once, so "0" and "007" are both rejected.
  bool ok = value[0] != '0';
  for (char c : value) {
    // n is checked before each step, so it grows at most one digit past kMaxArchiveSize. With a
    // limit of 1000, "10000" reaches n = 10000 and the check after the loop rejects it.
    ok = ok && c >= '0' && c <= '9' && n <= kMaxArchiveSize;
    if (!ok) break;
    n = n * 10 + (c - '0');
  }
  if (!ok || n > kMaxArchiveSize) {
    return errorf(Errc::kManifest, "version.txt 中的 %s 字段无效: %s", key, shownVersion(value));
  }
  return n;
}

}  // namespace

bool isValidVersion(std::string_view v) {
  // "." and ".." are refused even though they use only allowed characters.
  if (v.empty() || v.size() > kMaxVersionLength || v == "." || v == "..") return false;
  for (char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<VersionInfo> parseVersionInfo(std::string_view text, std::string_view arch) {
  const std::string binKey = "BIN_" + toUpper(arch) + "_SHA256";
  const std::string binSizeKey = "BIN_" + toUpper(arch) + "_SIZE";
  // Views into `text`; a repeated key takes its last value.
  std::string_view version, docker, bin, features, dockerSize, binSize;
  // `<=` lets a last line without a newline be parsed. Text ending in '\n' yields one final empty
  // line, which is skipped.
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // Lines without '=' are ignored, and so are keys not named below.
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, eq));
    std::string_view value = trimSpace(line.substr(eq + 1));
    if (key == "VERSION") {
      version = value;
    } else if (key == "DOCKER_SHA256") {
      docker = value;
    } else if (key == binKey) {
      bin = value;
    } else if (key == "KERNEL_FEATURES") {
      features = value;
    } else if (key == "DOCKER_SIZE") {
      dockerSize = value;
    } else if (key == binSizeKey) {
      binSize = value;
    }
  }
  if (version.empty()) return Error("version.txt 中缺少 VERSION 字段", Errc::kManifest);
  if (!isValidVersion(version)) {
    return errorf(Errc::kManifest, "version.txt 中的 VERSION 字段无效: %s", shownVersion(version));
  }
  if (docker.empty()) return Error("version.txt 中缺少 DOCKER_SHA256 字段", Errc::kManifest);
  // Missing fields are reported in a fixed order: VERSION, DOCKER_SHA256, the architecture's BIN
  // digest, then kernel features, then the sizes with DOCKER_SIZE first.
  if (bin.empty()) {
    return errorf(Errc::kManifest, "version.txt 中缺少 BIN_%s_SHA256 字段", toUpper(arch));
  }
  Result<std::vector<std::string>> needed = parseKernelFeatures(features);
  if (!needed) return needed.error();
  VersionInfo info{std::string(version), std::string(docker), std::string(bin), std::string(arch),
                   std::move(needed).value()};
  Result<int64_t> sizes[] = {parseArchiveSize("DOCKER_SIZE", dockerSize),
                             parseArchiveSize(binSizeKey, binSize)};
  for (const Result<int64_t>& r : sizes) {
    if (!r) return r.error();
  }
  // Both sizes are -1 when the manifest leaves them out.
  info.DockerSize = sizes[0].value();
  info.BinSize = sizes[1].value();
  return info;
}

std::string engineArchiveName(std::string_view version) {
  return format("docker-%s.tar.gz", version);
}

std::string toolsArchiveName(std::string_view version, std::string_view arch) {
  return format("velmora-bin-%s-%s.tar.gz", version, arch);
}

Result<VersionInfo> getVersionInfo(HttpClient& client, const HeldDir& cacheDir,
                                   const std::vector<Mirror>& mirrors, const DownloadSink& events) {
  Result<std::string> arch = detectArchitecture();
  if (!arch) return arch.error();
  const std::string path = cacheDir.pathOf("version.txt");

  // With release keys built in, a mirror's version.txt counts only with a valid version.txt.sig
  // from that same mirror, and the bytes checked are the bytes parsed.
  Result<std::optional<ReleaseKeys>> builtIn = releaseKeysFrom(kReleaseKeyPem);
  if (!builtIn) return errorf("内置发布公钥无效: %v", builtIn.error());
  const std::optional<ReleaseKeys>& keys = builtIn.value();
  std::string verified;
  // A failed check leaves `verified` untouched; each passing one overwrites it, so it holds the
  // text of the last mirror whose signature verified.
  auto checkSignature = [&](const Mirror& m, int fd) -> Status {
    Result<std::string> text = readSignedManifest(client, m, fd, path, *keys);
    if (!text) return text.error();
    verified = std::move(text).value();
    return {};
  };
  Result<UniqueFd> file =
      downloadFile(client, mirrors, cacheDir, "version.txt", "", kMaxManifestBytes,
                   keys ? MirrorCheck(checkSignature) : MirrorCheck(), events);
  if (!file) return errorf("无法下载 version.txt: %v", file.error());
  // The verified bytes are parsed rather than the file read again, so what is parsed is what the
  // signature covered.
  if (keys) return parseVersionInfo(verified, arch.value());
  // In a build without keys, the manifest is read back from the returned descriptor, capped at
  // kMaxManifestBytes.
  Result<std::string> text = readFileAt(file.value().get(), path, size_t(kMaxManifestBytes));
  if (!text) return errorf("无法读取 version.txt: %v", text.error());
  return parseVersionInfo(text.value(), arch.value());
}

}  // namespace velmora
