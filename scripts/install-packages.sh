#!/bin/sh
# Installs the Debian packages named that are not installed yet: as root with
# apt-get, otherwise it prints the command to run and fails. A name with an
# architecture (wine32:i386) adds that architecture first.
#
#   sh scripts/install-packages.sh PACKAGE...
set -eu

missing=""
architectures=""
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" && continue
  missing="$missing $p"
  case $p in *:*) architectures="$architectures ${p#*:}" ;; esac
done
[ -n "$missing" ] || exit 0

add=""
for a in $architectures; do
  add="${add}dpkg --add-architecture $a && "
done
if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$missing" >&2
  echo "run as root: ${add}apt-get update && apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi
for a in $architectures; do
  dpkg --add-architecture "$a"
done
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
