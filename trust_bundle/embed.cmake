# Turns the PEM bundle IN, followed by the distributor's extra anchors EXTRA (optional; lines
# starting with "#" and blank lines dropped), into a C++ source OUT defining velmora::kBundlePem.
# PEM is plain ASCII text, so a raw string literal holds it as it is.
file(READ "${IN}" pem)
if(DEFINED EXTRA AND EXISTS "${EXTRA}")
  file(READ "${EXTRA}" extra)
  string(REGEX REPLACE "(^|\n)#[^\n]*" "\\1" extra "${extra}")
  string(REGEX REPLACE "\n\n+" "\n" extra "${extra}")
  string(REGEX REPLACE "^\n+" "" extra "${extra}")
  if(NOT "${extra}" STREQUAL "")
    if(NOT extra MATCHES "\n$")
      string(APPEND extra "\n")
    endif()
    # Keep the bundle's closing empty line after the extras.
    string(REGEX REPLACE "\n+$" "\n" pem "${pem}")
    string(APPEND pem "${extra}\n")
  endif()
endif()
if(pem MATCHES "\\)velmora_pem\"")
  message(FATAL_ERROR "${IN} is not a PEM bundle")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n#include \"certifi.h\"\n"
  "namespace velmora {\n"
  "const std::string_view kBundlePem = R\"velmora_pem(${pem})velmora_pem\";\n"
  "}  // namespace velmora\n")
file(RENAME "${OUT}.tmp" "${OUT}")
