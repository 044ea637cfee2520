# Cross build for 32-bit x86 (Debian's i386) with g++-i686-linux-gnu; the
# tests run natively on an amd64 machine that has libc6:i386 and
# libstdc++6:i386. GoogleTest comes from libgtest-dev:i386.
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
