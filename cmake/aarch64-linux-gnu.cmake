# Cross build for 64-bit Arm Linux with Debian's cross compiler; tests run
# under qemu's user-mode emulation. Needs g++-aarch64-linux-gnu,
# qemu-user-static and the arm64 libraries the build links (libgtest-dev:arm64;
# no zlib: the build is configured without it, see below).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The programs run with the cross toolchain's own C library, the one they
# were linked against: where Debian's arm64 libc6 is installed beside it
# (zlib1g-dev:arm64 brings it), the loader would otherwise mix the two
# releases, and the fits' tests then ran thousands of times slower under
# qemu. The same reason keeps zlib out of this build: its arm64 package
# needs that libc6.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu
                                  -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
# Host programs (gnuplot, python3) from the host; libraries and packages only
# from the arm64 folders, so that no x86-64 library is picked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
