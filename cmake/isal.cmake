# ISA-L's static library (igzip inflate), built at configure time by scripts/build-isal.sh from
# Debian's libisal source package for the target architecture, and imported as isal::isal.

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(VELMORA_ISAL_ARCH x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(VELMORA_ISAL_ARCH aarch64)
else()
  message(FATAL_ERROR "ISA-L: unsupported target processor '${CMAKE_SYSTEM_PROCESSOR}'")
endif()

# ISA-L is C; the project itself only enables C++, so name the C compiler of the same toolchain.
if(CMAKE_C_COMPILER)
  set(VELMORA_ISAL_CC "${CMAKE_C_COMPILER}")
elseif(VELMORA_ISAL_ARCH STREQUAL "aarch64" AND CMAKE_CROSSCOMPILING)
  set(VELMORA_ISAL_CC aarch64-linux-gnu-gcc)
else()
  set(VELMORA_ISAL_CC gcc)
endif()
if(VELMORA_ISAL_ARCH STREQUAL "aarch64" AND CMAKE_CROSSCOMPILING)
  set(VELMORA_ISAL_AR aarch64-linux-gnu-ar)
else()
  set(VELMORA_ISAL_AR "${CMAKE_AR}")
endif()

set(VELMORA_ISAL_DIR "${CMAKE_BINARY_DIR}/isal/${VELMORA_ISAL_ARCH}")
# Run at every configure: the script returns at once when the library was built by its current
# recipe, and rebuilds it when the recipe (flags, version) changed.
if(NOT EXISTS "${VELMORA_ISAL_DIR}/lib/libisal.a")
  message(STATUS "Building ISA-L for ${VELMORA_ISAL_ARCH} (scripts/build-isal.sh)")
endif()
execute_process(
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-isal.sh" ${VELMORA_ISAL_ARCH}
          "${VELMORA_ISAL_DIR}" "${VELMORA_ISAL_CC}" "${VELMORA_ISAL_AR}"
  RESULT_VARIABLE velmora_isal_rc)
if(NOT velmora_isal_rc EQUAL 0)
  message(FATAL_ERROR "ISA-L build failed (scripts/build-isal.sh ${VELMORA_ISAL_ARCH})")
endif()

add_library(isal::isal STATIC IMPORTED GLOBAL)
set_target_properties(isal::isal PROPERTIES
  IMPORTED_LOCATION "${VELMORA_ISAL_DIR}/lib/libisal.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_ISAL_DIR}/include")
