#!/bin/sh
# The static release tarball's tool runs in a root that holds nothing but
# itself and a document (no C library, no /dev, no /proc), and gives the
# same lines, reports, statuses and bytes as the dynamic build on the
# encoders' documents; the system's texts in its reports are the dynamic
# build's. For another architecture, binfmt's qemu (registered to be found
# inside a chroot) runs both.
#   static_test.sh TARBALL DYNAMIC_TOOL DOCUMENTS_DIR
set -eu
tarball=$1
dynamic=$2
documents=$3
if [ "$(id -u)" != 0 ]; then
    echo "skipped: chroot needs root"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
tar -xzf "$tarball" -C "$work"
tool=$(find "$work" -name tiltmend -type f)
readelf -l "$tool" | grep -q 'Requesting program interpreter' && fail "$tool asks for a dynamic loader"
readelf -d "$tool" 2>/dev/null | grep -q NEEDED && fail "$tool needs shared libraries"
mkdir "$work/root" "$work/dynamic"
cp "$tool" "$work/root/tiltmend"

# Runs the static tool in the empty root on its /f.djvu, or on the path
# given; what it printed, its report and status go to $work/static.*.
in_root() {
    status=0
    chroot "$work/root" /tiltmend "${1:-/f.djvu}" > "$work/static.out" 2> "$work/static.err" || status=$?
    echo "$status" > "$work/static.status"
}
# The same with the dynamic build, on $work/dynamic/f.djvu, named as the
# root names it.
dynamically() {
    status=0
    (cd "$work/dynamic" && "$dynamic" "${1:-f.djvu}") > "$work/dynamic.out" 2> "$work/dynamic.err" || status=$?
    echo "$status" > "$work/dynamic.status"
}
same() {
    for part in out err status; do
        cmp -s "$work/static.$part" "$work/dynamic.$part" || fail "$1: the $part differs: $(cat "$work/static.$part") against $(cat "$work/dynamic.$part")"
    done
}

for document in "$documents"/zeroed/*.djvu; do
    cp "$document" "$work/root/f.djvu"
    cp "$document" "$work/dynamic/f.djvu"
    in_root
    dynamically
    # The report names the file as each was given it.
    sed -i 's|/f\.djvu|f.djvu|' "$work/static.err"
    same "$(basename "$document")"
    cmp "$work/root/f.djvu" "$work/dynamic/f.djvu" || fail "$(basename "$document"): the bytes differ"
    echo "ok: $(basename "$document"), $(wc -l < "$work/static.out") lines"
done
# Reports with the system's texts, and one without.
head -c 300 "$documents/zeroed/bundled.djvu" > "$work/root/f.djvu"
cp "$work/root/f.djvu" "$work/dynamic/f.djvu"
mkdir "$work/root/folder" "$work/dynamic/folder"
for name in missing.djvu folder f.djvu; do
    in_root "$name"
    dynamically "$name"
    same "$name"
    echo "ok: $(head -n 1 "$work/static.err")"
done
