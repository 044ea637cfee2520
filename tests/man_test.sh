#!/bin/sh
# The man page formats without a warning, with each formatter installed.
#   man_test.sh MAN_PAGE
set -eu
page=$1
checked=0
if command -v mandoc >/dev/null; then
    mandoc -Tlint -Wwarning "$page"
    checked=1
fi
if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    test -z "$warnings" || { echo "$warnings"; exit 1; }
    checked=1
fi
test "$checked" = 1 || exit 77
echo "man page test passed"
