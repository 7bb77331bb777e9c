// The stage's verification mark: .velmora-next/verified, written once both archives unpacked
// into the stage matched their digests and the stage was flushed to its disk. The archives are
// unpacked while they arrive, so a stage without the mark may hold bytes nobody verified:
// nothing of it is run, moved out of it, put in place by a repair or kept for a later run.
// The mark names the two digests it vouches for; the stage's own record must name the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora {

inline constexpr std::string_view kVerifiedMarkName = "verified";

// The digests a mark vouches for (64 lower-case hex digits each).
struct StageVerdicts {
  std::string dockerSha256;
  std::string binSha256;
  bool operator==(const StageVerdicts&) const = default;
};

// "DOCKER_SHA256=...\nBIN_SHA256=...\n", and the reverse (nothing for any other text).
std::string formatStageMark(const StageVerdicts& v);
std::optional<StageVerdicts> parseStageMark(std::string_view text);

// Writes the mark into `nextRoot` (.velmora-next): a new file flushed and renamed into place,
// then the directory flushed. The digests are written in lower case.
Status markStageVerified(const std::string& nextRoot, const StageVerdicts& v);
// The mark in `nextRoot`: nothing when there is none, or when it is not a regular file the
// installer could have written.
std::optional<StageVerdicts> readStageMark(const std::string& nextRoot);
// Removes the mark (absence is fine).
void clearStageMark(const std::string& nextRoot);

}  // namespace velmora
