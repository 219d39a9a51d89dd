#!/bin/sh
# Pictures of every page of the Windows setup and its uninstaller, taken
# under wine on a desktop of their own (Xvfb), to look at for text that is
# cut or overlaps: a user's way through, and the message boxes for a module
# folder that does not exist and for relay options the relay refuses. Needs
# xvfb, xdotool, x11-apps and netpbm (scripts/setup.sh installs them). Usage:
#   scripts/installer-pages.sh build/win32/package-test/farcue-<version>-setup.exe OUT_DIR
# writes OUT_DIR/01-programs-folder.png ... in the order a user sees them.
set -eu
setup=$(realpath "$1")
out=$(realpath -m "$2")
mkdir -p "$out"
for tool in Xvfb xdotool xwd xwdtopnm; do
  command -v "$tool" >/dev/null || {
    echo "no $tool: apt-get install xvfb xdotool x11-apps netpbm" >&2
    exit 1
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/farcue-pages.XXXXXX")
xvfb=""
cleanup() {
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A copy of the tests' prepared prefix (cmake/wine-run.sh makes it).
sh "$(dirname "$0")/../cmake/wine-run.sh" --prepare
cp -a "${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/farcue-wine}" "$work/prefix"
rm -f "$work/prefix/.prepared"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winedbg.exe=d"
mkdir -p "$WINEPREFIX/drive_c/Host/Modules"
# Another farcuein.wlm there: the finish page then says where it is kept.
printf 'another farcuein.wlm\n' >"$WINEPREFIX/drive_c/Host/Modules/farcuein.wlm"
Xvfb -displayfd 3 -screen 0 1024x768x24 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
i=0
while [ ! -s "$work/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
display=$(cat "$work/display")
export DISPLAY=":$display"

# Each window of the setup as OUT_DIR/NN-NAME.png, a message box above it as
# OUT_DIR/NN-NAME-box.png (wine draws them without a frame: no window
# manager runs).
n=0
shot() {
  sleep 3 # the page draws itself
  n=$((n + 1))
  # The widest is the setup's own window.
  xwininfo -root -tree | awk '/"(Farcue|Uninstall)[^"]*":/ { split($(NF - 1), s, "x"); print s[1], $1 }' |
    sort -n -r | awk '$1 > 100' | while read -r _ id; do
      name=$(printf '%02d-%s%s.png' "$n" "$1" "${suffix-}")
      xwd -silent -id "$id" | xwdtopnm 2>/dev/null | pnmtopng >"$out/$name"
      echo "$out/$name"
      suffix=-box
    done
}
key() { xdotool key --delay 50 "$@"; sleep 0.5; }
type_text() { xdotool type --delay 20 -- "$1"; }
# Waits for a window whose title holds TEXT and gives it the keyboard.
window() {
  i=0
  until w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n 1) && [ -n "$w" ]; do
    i=$((i + 1))
    [ $i -lt 600 ] || { echo "no window '$1'" >&2; exit 1; }
    sleep 0.1
  done
  xdotool windowfocus "$w" 2>/dev/null || true
}

# Three runs: a module folder that does not exist, relay options the relay
# refuses (each ended at its message box), and a user's way through.
wine "$setup" '/MODULEDIR=C:\No such folder' >/dev/null 2>&1 &
window "Setup"
shot programs-folder
key Return
key Return
shot module-folder-refused
wineserver -k
wine "$setup" '/MODULEDIR=C:\Host\Modules' '/RELAYOPTIONS=--address 0.0.0.0 --map map.txt' >/dev/null 2>&1 &
window "Setup"
key Return
key Return
key Return
shot relay-options-refused
wineserver -k
wine "$setup" '/MODULEDIR=C:\Host\Modules' '/RELAYOPTIONS=--address 0.0.0.0 --allow 192.168.1.0/24' \
  >/dev/null 2>&1 &
window "Setup"
key Return
shot module-folder
key Return
shot relay-page
key Return
shot finish
key Return
wineserver -w

user=$(ls "$WINEPREFIX/drive_c/users" | grep -v -x -e Public -e public | head -n 1)
wine "$WINEPREFIX/drive_c/users/$user/AppData/Local/Programs/Farcue/uninstall.exe" >/dev/null 2>&1 &
window "Uninstall"
shot uninstall-confirm
key Return
shot uninstall-components
key Return
shot uninstall-done
key Return
wineserver -w
