# Cross build for 64-bit big-endian IBM Z (Debian's s390x) with
# g++-s390x-linux-gnu; the tests run through qemu-user, found by binfmt for
# the binaries that the tests start themselves. GoogleTest comes from
# libgtest-dev:s390x, the run-time libraries from libc6:s390x and
# libstdc++6:s390x.
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static)
