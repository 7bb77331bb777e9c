// Fuzzes the storage root choice with arbitrary `mount` output and sizes derived from the mount
// point: it must never crash, and a chosen mount point must start with /mnt/media_rw/, stand
// between " on " and " type ext4 " in the input, be sizable, and no other candidate may outsize it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd.h"
#include "text.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// A size that depends only on the path: some paths fail, some are 0, the rest vary widely.
velmora::Result<uint64_t> fakeSize(const std::string& path) {
  uint64_t h = 1469598103934665603u;
  for (unsigned char c : path) h = (h ^ c) * 1099511628211u;
  if (h % 7 == 0) return velmora::Error{"statfs " + path + ": no such file or directory"};
  if (h % 5 == 0) return uint64_t(0);
  return h >> (h % 64);
}

// The mount point of a line as `mount` prints it: between the first " on " and the last
// " type ", which must be " type ext4 ".
std::optional<std::string_view> ext4MountPoint(std::string_view line) {
  const size_t on = line.find(" on ");
  const size_t type = line.rfind(" type ");
  if (on == std::string_view::npos || type == std::string_view::npos || type < on + 4) {
    return std::nullopt;
  }
  if (line.substr(type, 11) != " type ext4 ") return std::nullopt;
  return line.substr(on + 4, type - on - 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> chosen = velmora::chooseDiskMount(text, fakeSize);
  if (!chosen) return 0;
  require(chosen->starts_with("/mnt/media_rw/"));
  require(text.find(" on " + *chosen + " type ext4 ") != std::string_view::npos);
  velmora::Result<uint64_t> chosenSize = fakeSize(*chosen);
  require(chosenSize.ok() && chosenSize.value() > 0);
  // No candidate line names a larger file system.
  for (std::string_view line : velmora::split(text, '\n')) {
    std::optional<std::string_view> mountPoint = ext4MountPoint(line);
    if (!mountPoint || !mountPoint->starts_with("/mnt/media_rw/")) continue;
    velmora::Result<uint64_t> other = fakeSize(std::string(*mountPoint));
    require(!other.ok() || other.value() <= chosenSize.value());
  }
  return 0;
}
