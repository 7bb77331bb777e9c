/*
 * Defines the installer's own error category and helpers that build or classify Error values by
 * their codes. installerCategory hands out one shared category object whose message() names each
 * Errc. sysError and linkError attach errno-category codes, which isTransferFault and isLink then
 * test. Status::error gives a shared empty Error on success.
 */
#include "error.h"

#include <cstring>

namespace velmora {

namespace {

class InstallerCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmora"; }
  std::string message(int value) const override {
    switch (Errc(value)) {
      case Errc::kHttpFraming:
        return "malformed response";
      case Errc::kHttpStatus:
        return "unexpected status";
      case Errc::kTransferCut:
        return "transfer cut short";
      case Errc::kTimeout:
        return "timed out";
      case Errc::kCertificate:
        return "certificate refused";
      case Errc::kDigestMismatch:
        return "digest mismatch";
      case Errc::kArchive:
        return "damaged archive";
      case Errc::kManifest:
        return "unusable manifest";
      case Errc::kSignature:
        return "bad signature";
      case Errc::kTooLarge:
        return "over the size limit";
      case Errc::kGzip:
        return "damaged gzip data";
      case Errc::kStaleConnection:
        return "stale kept-alive connection";
      case Errc::kLengthTooLarge:
        return "announced length over the size limit";
      case Errc::kTooSlow:
        return "too slow";
    }
    // A value outside the enum, such as 0 or one past kTooSlow, gets this text.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& installerCategory() {
  // A single static instance: error_code compares categories by address, so every installer code
  // must refer to this same object.
  static const InstallerCategory category;
  return category;
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  return lowerFirstLetter(strerror_r(err, buf, sizeof buf));
}

Error sysError(std::string_view op, std::string_view path, int err) {
  const std::error_code code = errnoCode(err);
  if (path.empty()) return errorf(code, "%s: %s", op, errnoText(err));
  return errorf(code, "%s %s: %s", op, path, errnoText(err));
}

bool isTransferFault(const Error& e) {
  return e.code == Errc::kTransferCut || e.code == Errc::kTimeout ||
         e.code == std::errc::connection_reset || e.code == std::errc::broken_pipe ||
         e.code == std::errc::timed_out;
}

bool isLink(const Error& e) { return e.code == std::errc::too_many_symbolic_link_levels; }

Error linkError(std::string_view subject, std::string_view link) {
  // ELOOP is the errno that std::errc::too_many_symbolic_link_levels stands for, so isLink()
  // recognises both forms of this error.
  if (link.empty()) return errorf(errnoCode(ELOOP), "%s: is a symbolic link", subject);
  return errorf(errnoCode(ELOOP), "%s: %s is a symbolic link", subject, link);
}

const Error& Status::error() const {
  // A static, so the reference returned on success stays valid after the Status is gone.
  static const Error kNone;
  return err_ ? *err_ : kNone;
}

}  // namespace velmora
