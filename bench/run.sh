#!/bin/sh
# Builds the tool in release mode and prints the speed table.
#   bench/run.sh [RUNS]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTILTMEND_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench" "$build/tiltmend" "$build/bench/yardstick" "$build/bench/peak" "$work" "${1:-21}"
