#!/bin/sh
# The benchmark's device classes: the loop device, its file system and the
# cgroups that limit it are set up, serve a run in each class, and are all
# gone afterwards, also when the benchmark is stopped by a signal; and the
# tool's reads from the device repeat from one run to the next.
#   storage_classes_test.sh STORAGE_BENCHMARK TOOL
set -u
bench=$1
tool=$2
if [ "$(id -u)" != 0 ]; then
    echo "skipped: the device classes need root (a loop device, a mount and cgroups)"
    exit 77
fi
for program in losetup mkfs.ext4 mount; do
    if ! command -v $program >/dev/null; then
        echo "skipped: $program is not installed"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# Whatever the benchmark of process $1 left: a loop device on its image, a
# mount in its folder, a cgroup of its name (which holds its process id,
# so that another benchmark running meanwhile is not taken for it).
leftovers() {
    losetup -a | grep -F "$work/" || :
    grep -F "$work/" /proc/mounts || :
    find /sys/fs/cgroup -maxdepth 3 -name "tiltmend-bench-$1-*" 2>/dev/null || :
}
# The same, once what is being taken down is gone: a loop device that
# another process (udev, say) holds open for a moment is detached only
# when that process closes it. Waits 10 s at most.
settled_leftovers() {
    tries=0
    left=$(leftovers "$1")
    while [ -n "$left" ] && [ $tries -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
        left=$(leftovers "$1")
    done
    echo "$left"
}

"$bench" --check "$work" > "$work.out" 2>&1 &
pid=$!
wait $pid
code=$?
out=$(cat "$work.out")
rm -f "$work.out"
echo "$out"
if [ $code != 0 ]; then
    echo "FAIL: the check ended with status $code"
    status=1
fi
for class in "rotating disk" "solid-state disk" "solid-state disk in a memory cgroup" "the device as it is"; do
    if ! echo "$out" | grep -q "^$class"; then
        echo "FAIL: no line for the class $class"
        status=1
    fi
done
left=$(settled_leftovers $pid)
if [ -n "$left" ]; then
    echo "FAIL: left behind after the check: $left"
    status=1
fi

# Stopped by SIGTERM while a command runs in a class: it stops the command
# and takes everything down.
"$bench" --check "$work" /bin/sleep 60 >/dev/null 2>&1 &
pid=$!
tries=0
until grep -qF "$work/" /proc/mounts && [ -n "$(find /sys/fs/cgroup -maxdepth 3 -name "tiltmend-bench-$pid-*" 2>/dev/null)" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ]; then
        echo "FAIL: the device was not set up within 30 s"
        status=1
        break
    fi
    sleep 0.1
done
kill -TERM $pid 2>/dev/null
wait $pid
left=$(settled_leftovers $pid)
if [ -n "$left" ]; then
    echo "FAIL: left behind after SIGTERM: $left"
    status=1
fi

# The same document twice in each limited class: the device reads the same
# bytes for the tool, within 1%.
if ! "$bench" --repeat "$work" "$tool"; then
    echo "FAIL: the tool's reads from the device did not repeat"
    status=1
fi
exit $status
