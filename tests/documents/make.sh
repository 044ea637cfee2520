#!/bin/sh
# Makes the test documents with the DjVu encoders from images drawn here,
# then copies them with every page's flags byte set to 0. Needs the packages
# djvulibre-bin and netpbm and a C++ compiler. The results are committed, so
# the tests need none of these; run this only to change the documents.
#
#   original/NAME.djvu   as the encoders wrote them (flags 1: upright)
#   zeroed/NAME.djvu     the same with flags 0, as older encoders wrote them
#                        (zeroed/bundled.djvu is the README's sample)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

c++ -std=c++17 -O2 -o zero_flags "$here/zero_flags.cpp"

ppmpat -gingham2 64 48 > photo.ppm
pbmtext -builtin fixed "tiltmend" > text.pbm
ppmpat -g2 40 40 > palette.ppm
printf '(background #ffffff)\n(zoom page)\n' > annotations.txt
printf '(page 0 0 70 24 (line 0 0 70 24 (word 0 0 34 24 "tilt") (word 36 0 70 24 "mend")))\n' > text.txt

mkdir original
c44 photo.ppm original/photo.djvu
cjb2 text.pbm original/bitonal.djvu
cpaldjvu palette.ppm original/palette.djvu
djvm -c original/bundled.djvu original/photo.djvu original/bitonal.djvu original/palette.djvu
mkdir original/indirect
djvmcvt -i original/bundled.djvu original/indirect index.djvu
cp original/bitonal.djvu original/annotated.djvu
djvused original/annotated.djvu -e 'select 1; set-ant annotations.txt; set-txt text.txt' -s
cp original/bundled.djvu original/shared-annotations.djvu
djvused original/shared-annotations.djvu -e 'create-shared-ant; select shared_anno.iff; set-ant annotations.txt' -s
cp original/bundled.djvu original/thumbnails.djvu
djvused original/thumbnails.djvu -e 'set-thumbnails 32' -s

cp -r original zeroed
# The index of an indirect document holds no page of its own.
find zeroed -name '*.djvu' ! -name index.djvu -exec ./zero_flags {} +

rm -rf "$here/original" "$here/zeroed"
cp -r original zeroed "$here/"
