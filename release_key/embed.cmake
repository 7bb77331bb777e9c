# Turns the distributor's release keys IN (a PEM file with one or more Ed25519 PUBLIC KEY blocks)
# into a C++ source OUT defining velmora::kReleaseKeyPem, the blocks one after another. An empty
# IN writes an empty text: the installer then reads unsigned releases. With OPENSSL (the path of
# the openssl command) every block is checked to be an Ed25519 key; the installer parses them
# again when it starts. Fails, writing nothing, on a missing file, a file without a PUBLIC KEY
# block or a key of another type. OUT is rewritten only when its text changes.
set(text "")
set(origin "no release key: releases are read unsigned")
if(NOT "${IN}" STREQUAL "")
  if(NOT EXISTS "${IN}" OR IS_DIRECTORY "${IN}")
    message(FATAL_ERROR "VELMORA_RELEASE_KEY: no such file: ${IN}")
  endif()
  set(origin "${IN}")
  file(READ "${IN}" pem)
  string(REGEX MATCHALL "-----BEGIN PUBLIC KEY-----[A-Za-z0-9+/=\r\n\t ]*-----END PUBLIC KEY-----"
         blocks "${pem}")
  list(LENGTH blocks count)
  if(count EQUAL 0)
    message(FATAL_ERROR "VELMORA_RELEASE_KEY: ${IN} holds no PEM PUBLIC KEY block")
  endif()
  set(n 0)
  foreach(block IN LISTS blocks)
    math(EXPR n "${n} + 1")
    string(REPLACE "\r" "" block "${block}")
    if(NOT "${OPENSSL}" STREQUAL "")
      set(one "${OUT}.key${n}.pem")
      file(WRITE "${one}" "${block}\n")
      execute_process(COMMAND "${OPENSSL}" pkey -pubin -in "${one}" -noout -text
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
      file(REMOVE "${one}")
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "VELMORA_RELEASE_KEY: key ${n} of ${IN} does not parse as a public key")
      endif()
      if(NOT out MATCHES "^ED25519 Public-Key")
        message(FATAL_ERROR "VELMORA_RELEASE_KEY: key ${n} of ${IN} is not an Ed25519 key")
      endif()
    endif()
    string(APPEND text "${block}\n")
  endforeach()
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from ${origin}; do not edit.\n#include <string_view>\n"
  "namespace velmora {\nextern const std::string_view kReleaseKeyPem;\n"
  "const std::string_view kReleaseKeyPem = R\"velmora_key(${text})velmora_key\";\n"
  "}  // namespace velmora\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
