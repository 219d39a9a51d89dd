#!/bin/sh
# Builds the Windows packages (the zips and the installer) again from a copy of this source tree in
# another folder, later, under another time zone, umask and locale, and
# compares them byte for byte with the ones the package tests made.
# Usage: package_reproducible.sh SOURCE_DIR TESTED_PACKAGE_DIR
set -eu
src=$(cd "$1" && pwd)
tested=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/farcue-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
copy="$work/elsewhere/farcue-copy"
mkdir -p "$copy"

# The files git knows (and new ones it does not ignore), as they are now.
cd "$src"
git ls-files -z --cached --others --exclude-standard | xargs -0 sh -c '
  for f; do
    if [ -e "$f" ]; then cp --parents -P -- "$f" "$0" || exit 1; fi
  done' "$copy"
# The copy has no history: it packs with this tree's date.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH

cd "$copy"
umask 077
export TZ=Pacific/Kiritimati LC_ALL=C
# Only what the packages hold is built; cpack then packs without building more.
cmake --preset win32 -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build --preset win32 --target wl_package_files --parallel 2 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
# Into the copy's own tested folder, so cpack compares with nothing there.
out="$copy/build/win32/package-test"
cpack --config build/win32/CPackConfig.cmake -B "$out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }

status=0
for zip in "$tested"/*.zip "$tested"/*.exe; do
  name=$(basename "$zip")
  if cmp "$zip" "$out/$name"; then
    echo "$name: the same bytes from $copy"
  else
    echo "$name differs when built in $copy" >&2
    status=1
  fi
done
exit "$status"
