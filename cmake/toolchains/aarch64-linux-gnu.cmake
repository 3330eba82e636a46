# Cross-compiling for arm64 (aarch64) with Debian's cross toolchain and the :arm64
# library packages installed through multiarch (see scripts/package --arch arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkg-config files of the arm64 packages only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "$ENV{VZ_CROSS_PKG_CONFIG_PATH}")
# Run arm64 build helpers (try_run, test discovery) under qemu when it is there.
find_program(VZ_QEMU_AARCH64 qemu-aarch64-static)
if(VZ_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VZ_QEMU_AARCH64}")
endif()
