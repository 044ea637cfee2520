# Cross build for 64-bit Arm (Debian's arm64) with
# g++-aarch64-linux-gnu; the tests run through qemu-user, found by binfmt for
# the binaries that the tests start themselves. GoogleTest comes from
# libgtest-dev:arm64, the run-time libraries from libc6:arm64 and
# libstdc++6:arm64.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
