# Turns the PEM bundle IN into a C++ source OUT defining velmora::kBundlePem. PEM is plain ASCII
# text, so a raw string literal holds it as it is.
file(READ "${IN}" pem)
if(pem MATCHES "\\)velmora_pem\"")
  message(FATAL_ERROR "${IN} is not a PEM bundle")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n#include <string_view>\n"
  "namespace velmora {\nextern const std::string_view kBundlePem;\n"
  "const std::string_view kBundlePem = R\"velmora_pem(${pem})velmora_pem\";\n"
  "}  // namespace velmora\n")
file(RENAME "${OUT}.tmp" "${OUT}")
