#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velmora {

namespace {
std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void consoleWrite(std::string_view text) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= size_t(n);
  }
}

void printLine(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line).push_back('\n');
  consoleWrite(buf);
}

}  // namespace velmora
