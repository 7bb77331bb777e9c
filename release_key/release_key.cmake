# The build setting VELMORA_RELEASE_KEY and the library velmora_release_key that embeds it. Set,
# the installer accepts only a version.txt signed by one of the file's Ed25519 keys; unset, it
# reads releases as they are. The keys are checked and embedded when CMake configures, and again
# whenever the key file changes.
set(VELMORA_RELEASE_KEY "" CACHE FILEPATH
    "PEM file with the Ed25519 public keys that sign releases (empty: releases are not signed)")

find_program(VELMORA_OPENSSL openssl)
set(VELMORA_RELEASE_KEY_CC "${CMAKE_CURRENT_BINARY_DIR}/generated/release_key_data.cc")
set(_velmora_key_check "")
if(NOT "${VELMORA_RELEASE_KEY}" STREQUAL "")
  get_filename_component(VELMORA_RELEASE_KEY "${VELMORA_RELEASE_KEY}" ABSOLUTE)
  if(VELMORA_OPENSSL)
    set(_velmora_key_check "${VELMORA_OPENSSL}")
  else()
    message(STATUS "No openssl command: the release keys' type is checked when the installer starts")
  endif()
endif()
file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/generated")
execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DIN=${VELMORA_RELEASE_KEY}" "-DOUT=${VELMORA_RELEASE_KEY_CC}"
          "-DOPENSSL=${_velmora_key_check}"
          -P "${CMAKE_CURRENT_LIST_DIR}/embed.cmake"
  RESULT_VARIABLE _velmora_key_rc ERROR_VARIABLE _velmora_key_err)
if(NOT _velmora_key_rc EQUAL 0)
  string(REGEX REPLACE "^CMake Error at [^\n]*\n *" "" _velmora_key_err "${_velmora_key_err}")
  string(STRIP "${_velmora_key_err}" _velmora_key_err)
  message(FATAL_ERROR "${_velmora_key_err}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${CMAKE_CURRENT_LIST_DIR}/embed.cmake")
if(NOT "${VELMORA_RELEASE_KEY}" STREQUAL "")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELMORA_RELEASE_KEY}")
  message(STATUS "Release signatures: required, keys from ${VELMORA_RELEASE_KEY}")
endif()

add_library(velmora_release_key STATIC "${VELMORA_RELEASE_KEY_CC}")

# velmora_release_key_library(TARGET PEM_FILE [EXCLUDE_FROM_ALL]): a library like
# velmora_release_key embedding the keys of PEM_FILE, regenerated whenever that file changes (for
# test installers whose key is made at run time).
function(velmora_release_key_library target pem)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DIN=${pem}" "-DOUT=${out}" "-DOPENSSL=${VELMORA_OPENSSL}"
            -P "${PROJECT_SOURCE_DIR}/release_key/embed.cmake"
    DEPENDS "${pem}" "${PROJECT_SOURCE_DIR}/release_key/embed.cmake"
    COMMENT "Embedding release keys ${pem}")
  add_library(${target} STATIC ${ARGN} "${out}")
endfunction()
