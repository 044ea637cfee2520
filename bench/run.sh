#!/bin/sh
# Builds the tool in release mode and prints the machine it runs on and the
# speed tables: hot, then from storage per device class (as root).
#   bench/run.sh [RUNS]           both
#   bench/run.sh storage [RUNS [ROWS [CLASSES]]]
#                                 the tables from storage alone; with ROWS,
#                                 the rows whose names hold it (or one
#                                 of its texts between "|"), with CLASSES
#                                 in the device classes whose names do
#   bench/run.sh windows [RUNS]   tiltmend.exe under wine beside the tool
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
only=
if [ "${1:-}" = storage ] || [ "${1:-}" = windows ]; then
    only=$1
    shift
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTILTMEND_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$only" = windows ]; then
    cmake -S "$root" -B "$build-windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/x86_64-w64-mingw32.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build-windows" -j "$(nproc)" >/dev/null
    # A prefix of its own and one wine server for every run.
    WINEPREFIX="$work/prefix"
    export WINEPREFIX WINEDEBUG=-all LANG=C.UTF-8
    trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
    # The server first, in the prefix's folder, then the prefix.
    mkdir "$WINEPREFIX"
    wineserver -p
    wineboot -i >/dev/null 2>&1
    echo "Machine: $(nproc) cores; $(uname -sr); $(wine --version)"
    echo
    "$build/bench/bench" --windows "$build/tiltmend" "$build-windows/tiltmend.exe" "$work" "${1:-11}"
    exit 0
fi
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
memory=$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
echo "Machine: $cpu, $(nproc) cores, $memory; $(uname -sr); $(df -T "$work" | awk 'NR == 2 { print $2 }') file system"
echo
if [ -z "$only" ]; then
    "$build/bench/bench" "$build/tiltmend" "$build/bench/yardstick" "$build/bench/peak" "$work" "${1:-21}"
fi
"$build/bench/storage" "$build/tiltmend" "$build/bench/tiltmend_alone" "$work" "${1:-5}" ${2+"$2"} ${3+"$3"}
