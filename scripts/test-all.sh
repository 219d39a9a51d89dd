#!/bin/sh
# Configures, builds and runs every test on the three targets: native Linux
# (with sanitizers), 32-bit Linux and 32-bit Windows under wine.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh

# Wine's first start builds its prefix, which takes minutes under emulation:
# start it now, while the Linux targets build and test.
sh cmake/wine-run.sh --prepare >/dev/null 2>&1 &
wine_prepare=$!

status=0
sh scripts/check-format.sh || status=1
# fuzz: each fuzz target runs a few thousand inputs from its seeds. deb:
# the Debian package, built as Debian builds, installed into a scratch root,
# removed again and checked by lintian, then packed into build/.
for preset in dev linux32 fuzz deb; do
  cmake --workflow --preset "$preset" --fresh || status=1
done
wait "$wine_prepare" || true
# Windows is built and tested once, and the release zips are packed from the
# same files: the package workflow is the win32 one plus the package checks
# (among them a second build elsewhere that must give the same bytes).
cmake --workflow --preset package --fresh || status=1

[ "$status" = 0 ] && echo "all three targets passed" || echo "some target failed" >&2
exit "$status"
