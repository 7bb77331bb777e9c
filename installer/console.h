// The console: standard output, unbuffered. Every call writes its text whole with one write (a
// lock keeps calls from several threads apart), so progress lines and relayed script output never
// mix within a line.
#pragma once

#include <string>
#include <string_view>

#include "text.h"

namespace velmora {

// Writes `text` exactly as given (no newline added).
void consoleWrite(std::string_view text);
// Writes `line` followed by "\n".
void printLine(std::string_view line = {});
// Writes the formatted text; the format carries its own "\n" or "\r".
template <class... Args>
void printFormat(FormatFor<Args...> fmt, const Args&... args) {
  consoleWrite(format<Args...>(fmt, args...));
}

}  // namespace velmora
