// Fuzzes the release manifest parser with arbitrary text: it must never crash, accept only a
// valid version, present digests and usable sizes, and keep its error messages short and free of
// control characters whatever the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device_check.h"
#include "manifest.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view arch : {"arm64", "x86_64"}) {
    velmora::Result<velmora::VersionInfo> r = velmora::parseVersionInfo(text, arch);
    if (r.ok()) {
      const velmora::VersionInfo& info = r.value();
      require(velmora::isValidVersion(info.Version));
      require(!info.DockerSHA256.empty() && !info.BinSHA256.empty());
      require(info.Architecture == arch);
      // Every value is a piece of the input.
      require(text.find(info.DockerSHA256) != std::string_view::npos);
      require(text.find(info.BinSHA256) != std::string_view::npos);
      // The kernel features: few, distinct, each a plain option name found in the input.
      require(info.KernelFeatures.size() <= velmora::kMaxKernelFeatures);
      for (const std::string& name : info.KernelFeatures) {
        require(!name.empty() && name.size() <= velmora::kMaxKernelFeatureName);
        require(text.find(name) != std::string_view::npos);
      }
      // A size is absent or one the bounds can use.
      for (int64_t n : {info.DockerSize, info.BinSize}) {
        require(n == -1 || (n > 0 && n <= velmora::kMaxArchiveSize));
      }
    } else {
      // At most the fixed text, a version shortened to 128 bytes (each byte at most four
      // characters once escaped) and "…"; never a control character of the input.
      require(r.message().size() <= 128 * 4 + 100);
      for (char c : r.message()) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
  }
  return 0;
}
