#!/bin/sh
# The Windows installer under wine, in a scratch copy of the test prefix,
# with a desktop of its own (Xvfb) for the relay's notification-area window,
# as a user's scripted set-up runs it:
#  1. refused runs change nothing and say why (status 2 and the setup's log):
#     a module folder that does not exist, relay options the relay refuses;
#  2. an older version, its options quoted whole as PowerShell passes them
#     (a module folder with blanks, relay options), the relay at logon;
#  3. its relay running (the tray one, as at logon) and a console relay from
#     the programs folder: the upgrade ends with status 3, names the console
#     relay, and every file is the older one; the tray relay runs again;
#  4. the upgrade, with another programs folder (/D=) and module folder
#     (/MODULEDIR=): every file new, one install left (the old folders, their
#     PATH entry and module gone, the other farcuein.wlm back), the relay
#     started again from the new folder, farcuesend found through PATH;
#  5. the silent uninstall: the relay quit, nothing of ours left, PATH as it
#     was (longer than NSIS strings), the other farcuein.wlm back;
#  6. a PATH that names the programs folder through %LOCALAPPDATA% gets no
#     second entry.
# Usage: installer_wine.sh WINE_RUN SETUP_EXE UNPACKED_DIR VERSION MAKENSIS NSIS_SCRIPT
#                          FILES PICTURES SETUP_DLL COPYRIGHT
set -eu
wine_run=$1 setup=$2 unpacked=$3 version=$4 makensis=$5 script=$6 files=$7 pictures=$8
setup_dll=$9
shift 9
copyright=$1

command -v Xvfb >/dev/null || { echo "no Xvfb: apt-get install xvfb (scripts/setup.sh does)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/farcue-installer.XXXXXX")
prefix="$work/prefix"
xvfb=""
started="" # wine processes this test started
cleanup() {
  for p in $started; do kill "$p" 2>/dev/null || true; done
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
failures=0
fail() { printf 'FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }

# The older version: this tree's installer under an older version number,
# of files that differ from the new ones (a line more at their end, which
# programs and the module's version resource do not mind).
older_files="$work/older-files"
mkdir "$older_files"
for f in farcuesend.exe wlhost.exe farcuerelay.exe farcuerelayw.exe farcuein.wlm guide.html \
         README.txt CHANGELOG.txt LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  cp "$files/$f" "$older_files/$f"
done
for f in pulsed.png continuous.png remote-page-360.png; do cp "$pictures/$f" "$older_files/$f"; done
for f in "$older_files"/*; do printf 'older\n' >>"$f"; done
older="$work/farcue-0.9.0-setup.exe"
"$makensis" -V1 -DVERSION=0.9.0 "-DFILES=$older_files" "-DPICTURES=$older_files" \
  "-DSETUPDLL=$setup_dll" "-DCOPYRIGHT=$copyright" "-DOUTFILE=$older" "$script" >/dev/null

# A copy of the prepared test prefix: building a new one costs minutes.
sh "$wine_run" --prepare
shared="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/farcue-wine}"
cp -a "$shared" "$prefix"
rm -f "$prefix/.prepared"
export WINEPREFIX="$prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winedbg.exe=d"
Xvfb -displayfd 3 -screen 0 1024x768x24 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
i=0
while [ ! -s "$work/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
display=$(cat "$work/display")
export DISPLAY=":$display"

user=$(ls "$prefix/drive_c/users" | grep -v -x -e Public -e public | head -n 1)
home="$prefix/drive_c/users/$user"
programs="$home/AppData/Local/Programs/Farcue"
moved="$prefix/drive_c/Farcue Programs"
moved_win='C:\Farcue Programs'
spaced="$prefix/drive_c/My Host/Modules" # the first module folder
modules="$prefix/drive_c/Host/Modules"   # the one the upgrade moves to
mkdir -p "$spaced" "$modules"
printf 'another farcuein.wlm\n' >"$spaced/farcuein.wlm"
printf 'yet another farcuein.wlm\n' >"$modules/farcuein.wlm"
relay_log="$home/AppData/Local/Farcue/farcuerelay.log"
startmenu="$home/AppData/Roaming/Microsoft/Windows/Start Menu"

# A user PATH of its own; before the uninstall it grows longer than NSIS
# strings (1024 characters), which the uninstaller must keep whole. (Wine's
# session cuts a PATH that long, so farcuesend is looked up before that.)
other='C:\\Other tools'
long=""
i=0
while [ $i -lt 60 ]; do long="${long}C:\\\\Tools\\\\Some folder number $i;"; i=$((i + 1)); done
cat >>"$prefix/user.reg" <<EOF

[Environment] 1700000000
"PATH"=str(2):"$other"
EOF

# user.reg writes a backslash as two.
env_key='[Environment]'
uninstall_key='Uninstall\\Farcue]'
reg_value() { # KEY NAME: the value as user.reg holds it, once the server saved it
  KEY="$1" NAME="\"$2\"=" awk '
    /^\[/ { inside = index($0, ENVIRON["KEY"]) > 0 }
    inside && index($0, ENVIRON["NAME"]) == 1 { print substr($0, length(ENVIRON["NAME"]) + 1); exit }' \
    "$prefix/user.reg"
}
settle() { wineserver -w; }
setup_log() { iconv -f UTF-16 -t UTF-8 "$home/Temp/farcue-setup.log" 2>/dev/null | tr -d '\r'; }
listening() { ss -lun | grep -q ":$1 "; } # PORT: a relay listens on it
wait_for() { # SECONDS COMMAND...: until the command succeeds
  n=$(($1 * 10))
  shift
  while ! "$@"; do
    n=$((n - 1))
    [ $n -gt 0 ] || return 1
    sleep 0.1
  done
}
not() { ! "$@"; }
same_files() { # FOLDER REFERENCE: every program file of FOLDER equals REFERENCE's
  for f in farcuesend.exe wlhost.exe farcuerelay.exe farcuerelayw.exe guide.html pulsed.png \
           continuous.png remote-page-360.png README.txt CHANGELOG.txt LICENSE.txt \
           THIRD-PARTY-NOTICES.txt; do
    cmp -s "$2/$f" "$1/$f" || echo "$f"
  done
}

# 1. Refused: nothing installed, the reason in the setup's log.
# (The options are quoted whole, as wine passes an argument with blanks.)
for refused in "/MODULEDIR=C:\\No such folder|does not exist" \
               "/RELAYOPTIONS=--address 0.0.0.0 --map map.txt|name who may send with --allow"; do
  status=0
  wine "$setup" /S '/MODULEDIR=C:\My Host\Modules' "${refused%%|*}" >"$work/bad.log" 2>&1 ||
    status=$?
  [ "$status" -eq 2 ] || fail "${refused%%|*}: exit status $status, expected 2"
  settle
  case "$(setup_log)" in *"${refused#*|}"*) ;; *) fail "${refused%%|*}: the log says: $(setup_log)" ;; esac
  [ ! -e "$programs" ] || fail "a refused install left $programs"
  [ "$(ls "$spaced")" = farcuein.wlm ] || fail "a refused install changed $spaced: $(ls "$spaced")"
  ! grep -q -F "$uninstall_key" "$prefix/user.reg" || fail "a refused install left its Apps entry"
done

# 2. The older version: options quoted whole, with blanks.
wine "$older" /S '/MODULEDIR=C:\My Host\Modules' /LOGON '/RELAYOPTIONS=--port 24695' ||
  fail "the older version's install failed ($?): $(setup_log)"
settle
[ "$(reg_value "$uninstall_key" RelayOptions)" = '"--port 24695"' ] ||
  fail "relay options quoted whole were stored as $(reg_value "$uninstall_key" RelayOptions)"
[ -z "$(same_files "$programs" "$older_files")" ] || fail "the older install is not in place"
[ "$(cat "$spaced/farcuein.wlm.bak")" = "another farcuein.wlm" ] ||
  fail "the older install did not keep the other farcuein.wlm"

# 3. Its relay as at logon, and a console relay: the upgrade changes nothing.
wine "$programs/farcuerelayw.exe" --port 24695 >/dev/null 2>&1 &
started="$started $!"
wine "$programs/farcuerelay.exe" listen --port 24696 >"$work/console.log" 2>&1 &
console=$!
started="$started $console"
wait_for 60 listening 24695 || fail "the tray relay did not start"
wait_for 60 listening 24696 || fail "the console relay did not start"
# (The relays keep the server up: no settling while they run.)
status=0
wine "$setup" /S >"$work/held.log" 2>&1 || status=$?
[ "$status" -eq 3 ] || fail "the upgrade beside a console relay: exit status $status, expected 3"
case "$(setup_log)" in
  *"farcuerelay.exe (process"*"Nothing was changed"*) ;;
  *) fail "the refused upgrade's log: $(setup_log)" ;;
esac
differ=$(same_files "$programs" "$older_files")
[ -z "$differ" ] || fail "the refused upgrade changed: $differ"
leftovers=$(find "$programs" "$spaced" -name '*.new' -o -name '*.old')
[ -z "$leftovers" ] || fail "the refused upgrade left: $leftovers"
cmp -s "$older_files/farcuein.wlm" "$spaced/farcuein.wlm" || fail "the refused upgrade changed the module"
wait_for 30 listening 24695 || fail "the tray relay does not run again after the refused upgrade"
kill "$console"
wait "$console" || true

# 4. The upgrade, moving both folders.
wine "$setup" /S '/D=C:\Farcue Programs' /MODULEDIR=C:\\Host\\Modules || fail "the upgrade failed ($?): $(setup_log)"
wait_for 30 listening 24695 || fail "the relay was not started again after the upgrade"
# The relay listens a moment before its start line reaches the log.
starts() { [ "$(grep -c 'listening on 127.0.0.1:24695' "$relay_log")" -eq "$1" ]; }
wait_for 10 starts 3 || fail "the relay's log does not show three starts: $(cat "$relay_log")"
ps -eo args | grep -q -F 'C:\Farcue Programs\farcuerelayw.exe' ||
  fail "the relay runs from elsewhere: $(ps -eo args | grep -i farcuerelay)"
# The relay quits as its menu's Quit does (taskkill closes its window), and
# a new console finds farcuesend through the user's PATH. Wine reads the
# registry's environment when its session starts (no Explorer passes the
# change on), so the session ends first.
wine taskkill /im farcuerelayw.exe >/dev/null 2>&1 || true
wait_for 30 not listening 24695 || fail "the relay did not quit on taskkill"
settle
out=$(wine cmd /c "farcuesend --version" 2>&1 | tr -d '\r') || true
case "$out" in *"$version"*) ;; *) fail "farcuesend through PATH printed: $out" ;; esac

echo "--- what the install put where"
(cd "$prefix/drive_c" && find "Farcue Programs" "My Host" Host \
   "users/$user/AppData/Roaming/Microsoft/Windows/Start Menu" -type f |
   grep -i -e farcue -e Host | sort | while read -r f; do
     printf '%9s  C:/%s\n' "$(stat -c %s "$f")" "$f"
   done)

differ=$(same_files "$moved" "$unpacked")
[ -z "$differ" ] || fail "differ from the zip's or are missing: $differ"
[ -f "$moved/uninstall.exe" ] || fail "no uninstall.exe"
[ ! -e "$programs" ] || fail "the old programs folder is left: $(find "$programs")"
leftovers=$(find "$moved" "$modules" "$spaced" -name '*.new' -o -name '*.old')
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"
cmp -s "$unpacked/farcuein.wlm" "$modules/farcuein.wlm" || fail "the new module folder lacks farcuein.wlm"
[ "$(cat "$modules/farcuein.wlm.bak" 2>/dev/null)" = "yet another farcuein.wlm" ] ||
  fail "the other farcuein.wlm of the new module folder was not kept as farcuein.wlm.bak"
[ "$(ls "$spaced")" = farcuein.wlm ] && [ "$(cat "$spaced/farcuein.wlm")" = "another farcuein.wlm" ] ||
  fail "the old module folder holds: $(ls "$spaced")"
# Wine names the Startup folder StartUp.
startup=$(find "$startmenu/Programs" -maxdepth 1 -iname startup)
for f in "$startmenu/Programs/Farcue/Farcue guide.lnk" "$startmenu/Programs/Farcue/Farcue relay.lnk" \
         "$startup/Farcue relay.lnk"; do
  [ -f "$f" ] || fail "no shortcut $f (the logon choice is kept over the upgrade)"
done

path=$(reg_value "$env_key" PATH)
ours=$(printf '%s' "$moved_win" | sed 's/\\/\\\\/g')
expected="str(2):\"$other;$ours\""
[ "$path" = "$expected" ] || fail "PATH after the upgrade: $path
    expected $expected"
for pair in 'DisplayName="Farcue"' "DisplayVersion=\"$version\"" \
            'Publisher="the Farcue developers"' 'ModuleFolder="C:\\Host\\Modules"' \
            'InstallLocation="C:\\Farcue Programs"' 'PathAdded="1"' 'ModuleBackup="farcuein.wlm.bak"' \
            'RelayOptions="--port 24695"'; do
  name=${pair%%=*}
  value=$(reg_value "$uninstall_key" "$name")
  [ "$value" = "${pair#*=}" ] || fail "Apps entry: $name reads '$value', expected '${pair#*=}'"
done
[ -n "$(reg_value "$uninstall_key" EstimatedSize)" ] || fail "Apps entry without a size"

# The longer PATH, written while no server runs; then the relay again, for
# the uninstall to quit.
settle
sed -i "s/^\"PATH\"=str(2):\"/&$(printf '%s' "$long" | sed 's/\\/\\\\/g')/" "$prefix/user.reg"
[ "$(reg_value "$env_key" PATH)" = "str(2):\"$long$other;$ours\"" ] ||
  fail "the test could not lengthen PATH: $(reg_value "$env_key" PATH)"
wine "$moved/farcuerelayw.exe" --port 24695 >/dev/null 2>&1 &
started="$started $!"
wait_for 60 listening 24695 || fail "the tray relay did not start before the uninstall"

# 5. The silent uninstall. It runs from a copy in the temporary folder,
# which outlives the first process: the server's end is the uninstall's.
wine "$moved/uninstall.exe" /S || fail "the uninstall failed ($?)"
settle
listening 24695 && fail "the uninstall left the relay running"
[ ! -e "$moved" ] || fail "left after uninstall: $(find "$moved")"
[ "$(ls "$modules")" = farcuein.wlm ] || fail "the module folder holds: $(ls "$modules")"
[ "$(cat "$modules/farcuein.wlm")" = "yet another farcuein.wlm" ] ||
  fail "the other farcuein.wlm is not back in place"
[ "$(ls "$spaced")" = farcuein.wlm ] || fail "the first module folder holds: $(ls "$spaced")"
[ ! -e "$startmenu/Programs/Farcue" ] || fail "Start menu folder left"
[ ! -e "$startup/Farcue relay.lnk" ] || fail "logon shortcut left"
! grep -q -F "$uninstall_key" "$prefix/user.reg" || fail "the Apps entry is left"
path=$(reg_value "$env_key" PATH)
[ "$path" = "str(2):\"$long$other\"" ] || fail "PATH after uninstall: $path"

# 6. The programs folder on PATH already, through %LOCALAPPDATA%.
sed -i 's/^"PATH"=str(2):".*"$/"PATH"=str(2):"C:\\\\a;%LOCALAPPDATA%\\\\Programs\\\\Farcue"/' "$prefix/user.reg"
wine "$setup" /S /MODULEDIR=C:\\Host\\Modules || fail "the install over an unexpanded PATH entry failed ($?): $(setup_log)"
settle
path=$(reg_value "$env_key" PATH)
[ "$path" = 'str(2):"C:\\a;%LOCALAPPDATA%\\Programs\\Farcue"' ] || fail "PATH with its entry through %LOCALAPPDATA%: $path"
[ "$(reg_value "$uninstall_key" PathAdded)" = '"0"' ] || fail "PathAdded after an unexpanded entry: $(reg_value "$uninstall_key" PathAdded)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installer: refusals, quoted options, a held upgrade, a moving upgrade with its relay, PATH, uninstall as expected"
