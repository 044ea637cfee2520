#!/bin/sh
# Builds the Debian package twice, from copies of the source in two folders,
# and checks that both builds give the same bytes, that lintian passes them
# (tools/package fails otherwise), what the package holds, that its version
# is the project's and the changelog's, and that its binary repairs the
# sample. Skipped (77) where debhelper is not installed.
#   package_test.sh SOURCE_DIR
set -eu
source=$(cd "$1" && pwd -P)
command -v dh >/dev/null && command -v dpkg-buildpackage >/dev/null && command -v lintian >/dev/null || {
    echo "debhelper, dpkg-dev or lintian is not installed"
    exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files of the checkout as they stand in the work tree, builds left out.
copy_source() {
    mkdir -p "$1"
    if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
        (cd "$source" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$1"
    else
        (cd "$source" && tar --exclude='./build*' --exclude='./obj-*' -cf - .) | tar -xf - -C "$1"
    fi
}

if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi
# The package build's own run of the suite is left to tools/package.
DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck"
export DEB_BUILD_OPTIONS
for build in first/tiltmend second/elsewhere/tiltmend; do
    copy_source "$work/$build"
    "$work/$build/tools/package" > "$work/$(dirname "$build")/log" 2>&1 || {
        cat "$work/$(dirname "$build")/log"
        exit 1
    }
done
version=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' "$source/CMakeLists.txt")
deb=tiltmend_${version}_$(dpkg --print-architecture).deb
for file in "$deb" "$(echo "$deb" | sed 's/^tiltmend_/tiltmend-dbgsym_/')"; do
    cmp "$work/first/$file" "$work/second/elsewhere/$file"
done
sha256sum "$work/first/$deb" | cut -d' ' -f1

test "$(dpkg-deb -f "$work/first/$deb" Version)" = "$version"
test "$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)" = "$version"
dpkg-deb -c "$work/first/$deb" > "$work/contents"
for path in usr/bin/tiltmend usr/share/man/man1/tiltmend.1.gz usr/share/doc/tiltmend/copyright \
    usr/share/doc/tiltmend/changelog.gz; do
    grep -q " \./$path\$" "$work/contents" || {
        echo "the package lacks $path"
        exit 1
    }
done

dpkg-deb -x "$work/first/$deb" "$work/root"
cp "$source/tests/documents/zeroed/bundled.djvu" "$work/sample.djvu"
"$work/root/usr/bin/tiltmend" "$work/sample.djvu" > "$work/out"
printf 'correcting orientation\ncorrecting orientation\ncorrecting orientation\n' | cmp - "$work/out"
cmp "$work/sample.djvu" "$source/tests/documents/original/bundled.djvu"
echo "package test passed"
