# Cross build for 64-bit Arm Linux with Debian's cross compiler; tests run
# under qemu's user-mode emulation. Needs g++-aarch64-linux-gnu,
# qemu-user-static and the arm64 libraries the build links (libgtest-dev:arm64,
# zlib1g-dev:arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
# Host programs (gnuplot, python3) from the host; libraries and packages only
# from the arm64 folders, so that no x86-64 library is picked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
