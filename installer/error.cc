#include "error.h"

#include <cstring>

namespace velmora {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = char(text[0] - 'A' + 'a');
  }
  return text;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  if (path.empty()) return errorf("%s: %s", op, errnoText(err));
  return errorf("%s %s: %s", op, path, errnoText(err));
}

}  // namespace velmora
