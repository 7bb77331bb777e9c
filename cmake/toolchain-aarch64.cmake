# Cross build for arm64 devices with Debian's cross compiler and the :arm64 -dev packages
# (multiarch: libraries in /usr/lib/aarch64-linux-gnu, no sysroot). Programs built here run on
# this machine under qemu-user, which also lets CTest discover and run the unit tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# Without these the static link takes the cross package's own older libc.a: link the C library
# of libc6-dev:arm64, the same release as the native build's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/aarch64-linux-gnu/ -L/usr/lib/aarch64-linux-gnu")

# pkg-config (consulted by FindOpenSSL and others for hints) must describe arm64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
