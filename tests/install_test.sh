#!/bin/sh
# Installs the build into a temporary prefix, and under DESTDIR, and runs
# the installed binary on a copy of the sample.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
DESTDIR="$work/dest" cmake --install "$build" --prefix /opt/tiltmend >/dev/null
for root in "$work/prefix" "$work/dest/opt/tiltmend"; do
    test -x "$root/bin/tiltmend"
    cmp "$root/share/man/man1/tiltmend.1" "$source/doc/tiltmend.1"
done

cp "$source/tests/documents/zeroed/bundled.djvu" "$work/sample.djvu"
"$work/prefix/bin/tiltmend" "$work/sample.djvu" > "$work/out"
printf 'correcting orientation\ncorrecting orientation\ncorrecting orientation\n' | cmp - "$work/out"
cmp "$work/sample.djvu" "$source/tests/documents/original/bundled.djvu"

echo "install test passed"
