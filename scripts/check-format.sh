#!/bin/sh
# Checks that every C and C++ file of the tree follows .clang-format;
# `--fix` formats them instead.
set -eu
cd "$(dirname "$0")/.."
# The tree's own files: git's list in a clone, every file outside build/ in a
# copy without history.
files() {
  if git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files '*.c' '*.cpp' '*.h'
  else
    find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print
  fi
}
if [ "${1:-}" = "--fix" ]; then
  files | xargs clang-format -i
  exit 0
fi
files | xargs clang-format --dry-run -Werror
echo "every C and C++ file follows .clang-format"
