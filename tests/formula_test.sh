#!/bin/sh
# The Homebrew formula parses, and its test steps pass against this build.
#   formula_test.sh FORMULA BIN_DIR
set -eu
command -v ruby >/dev/null || { echo "skipped: ruby is not installed"; exit 77; }
ruby -c "$1"
ruby "$(dirname "$0")/formula_test.rb" "$1" "$2"
# The release step writes the formula for a tap with the tarball's url and
# sha256, from a clone of the checkout (where there is one and dpkg-dev
# reads its version), so that no zeros are published.
source=$(cd "$(dirname "$1")/../.." && pwd)
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1 && command -v dpkg-parsechangelog >/dev/null; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    git clone -q "$source" "$work/tiltmend"
    "$work/tiltmend/tools/package" source > /dev/null
    version=$(cd "$source" && dpkg-parsechangelog -S Version)
    sum=$(cd "$work" && sha256sum "tiltmend-$version.tar.gz" | cut -d ' ' -f 1)
    ruby -c "$work/tiltmend.rb" > /dev/null
    grep -qx "  sha256 \"$sum\"" "$work/tiltmend.rb" || { echo "the release's formula lacks the tarball's sha256"; exit 1; }
    grep -qx "  url \"https://.*/tiltmend-$version.tar.gz\"" "$work/tiltmend.rb" ||
        { echo "the release's formula lacks the tarball's url"; exit 1; }
fi
