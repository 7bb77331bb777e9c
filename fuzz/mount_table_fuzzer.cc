// Fuzzes the storage root choice with arbitrary `mount` output and sizes derived from the mount
// point: it must never crash, and a chosen mount point must be a sizable ext4 candidate of the
// input that no other candidate outsizes.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> chosen = velmora::chooseDiskMount(text, fakeSize);
  if (!chosen) return 0;
  require(text.find(*chosen) != std::string_view::npos);
  velmora::Result<uint64_t> chosenSize = fakeSize(*chosen);
  require(chosenSize.ok() && chosenSize.value() > 0);
  // No candidate line names a larger file system.
  for (std::string_view line : velmora::split(text, '\n')) {
    if (line.find(" type ext4 ") == std::string_view::npos ||
        line.find("/mnt/media_rw/") == std::string_view::npos) {
      continue;
    }
    std::vector<std::string_view> f = velmora::fields(line);
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] != "on") continue;
      velmora::Result<uint64_t> other = fakeSize(std::string(f[i + 1]));
      require(!other.ok() || other.value() <= chosenSize.value());
      break;
    }
  }
  return 0;
}
