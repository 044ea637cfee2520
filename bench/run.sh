#!/bin/sh
# Builds the tool in release mode and prints the machine it runs on and the
# speed tables: hot, then from storage per device class (as root).
#   bench/run.sh [RUNS]           both
#   bench/run.sh storage [RUNS]   the tables from storage alone
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
only=
if [ "${1:-}" = storage ]; then
    only=storage
    shift
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTILTMEND_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
memory=$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
echo "Machine: $cpu, $(nproc) cores, $memory; $(uname -sr); $(df -T "$work" | awk 'NR == 2 { print $2 }') file system"
echo
if [ -z "$only" ]; then
    "$build/bench/bench" "$build/tiltmend" "$build/bench/yardstick" "$build/bench/peak" "$work" "${1:-21}"
fi
"$build/bench/storage" "$build/tiltmend" "$build/bench/tiltmend_alone" "$work" "${1:-5}"
