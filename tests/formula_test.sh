#!/bin/sh
# The Homebrew formula parses, and its test steps pass against this build.
#   formula_test.sh FORMULA BIN_DIR
set -eu
command -v ruby >/dev/null || { echo "skipped: ruby is not installed"; exit 77; }
ruby -c "$1"
ruby "$(dirname "$0")/formula_test.rb" "$1" "$2"
