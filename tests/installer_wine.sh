#!/bin/sh
# The Windows installer under wine, in a scratch copy of the test prefix, as
# a user's scripted set-up runs it: a module folder that does not exist is
# refused with nothing left; an older version installed, then this one over
# it without naming the module folder again; the files, the PATH entry (in a
# PATH longer than NSIS strings), the Apps entry and the shortcuts checked,
# farcuesend found through PATH by a new console; then the silent uninstall,
# after which nothing of ours is left and the other farcuein.wlm the module
# folder held is back. Five wine starts in all.
# Usage: installer_wine.sh WINE_RUN SETUP_EXE UNPACKED_DIR VERSION MAKENSIS NSIS_SCRIPT
#                          FILES PICTURES PATH_DLL COPYRIGHT
set -eu
wine_run=$1 setup=$2 unpacked=$3 version=$4 makensis=$5 script=$6 files=$7 pictures=$8
path_dll=$9
shift 9
copyright=$1

work=$(mktemp -d "${TMPDIR:-/tmp}/farcue-installer.XXXXXX")
prefix="$work/prefix"
cleanup() {
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# The older version: this tree's installer under an older version number.
older="$work/farcue-0.9.0-setup.exe"
"$makensis" -V1 -DVERSION=0.9.0 "-DFILES=$files" "-DPICTURES=$pictures" "-DPATHDLL=$path_dll" \
  "-DCOPYRIGHT=$copyright" "-DOUTFILE=$older" "$script" >/dev/null

# A copy of the prepared test prefix: building a new one costs minutes.
sh "$wine_run" --prepare
shared="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/farcue-wine}"
cp -a "$shared" "$prefix"
rm -f "$prefix/.prepared"
export WINEPREFIX="$prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winedbg.exe=d"
user=$(ls "$prefix/drive_c/users" | grep -v -x -e Public -e public | head -n 1)
home="$prefix/drive_c/users/$user"
programs="$home/AppData/Local/Programs/Farcue"
programs_win="C:\\users\\$user\\AppData\\Local\\Programs\\Farcue"
modules="$prefix/drive_c/Host/Modules"
mkdir -p "$modules"
printf 'another farcuein.wlm\n' >"$modules/farcuein.wlm"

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

# 1. A module folder that does not exist: refused, nothing installed.
status=0
wine "$setup" /S '/MODULEDIR=C:\No such folder' >"$work/bad.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a missing module folder was accepted (exit status 0)"
settle
[ ! -e "$programs" ] || fail "a refused install left $programs"
! grep -q -F "$uninstall_key" "$prefix/user.reg" || fail "a refused install left its Apps entry"

# 2. The older version, with the relay at logon; 3. this one over it.
wine "$older" /S '/MODULEDIR=C:\Host\Modules' /LOGON || fail "the older version's install failed ($?)"
wine "$setup" /S || fail "the upgrade failed ($?)"
# 4. A new console finds farcuesend through the user's PATH. Wine reads the
# registry's environment when its session starts (no Explorer passes the
# change on), so the session ends first.
settle
out=$(wine cmd /c "farcuesend --version" 2>&1 | tr -d '\r') || true
settle
case "$out" in *"$version"*) ;; *) fail "farcuesend through PATH printed: $out" ;; esac

echo "--- what the install put where"
(cd "$prefix/drive_c" && find "users/$user/AppData/Local/Programs/Farcue" Host \
   "users/$user/AppData/Roaming/Microsoft/Windows/Start Menu" -type f |
   grep -i -e farcue -e Host | sort | while read -r f; do
     printf '%9s  C:/%s\n' "$(stat -c %s "$f")" "$f"
   done)

for f in farcuesend.exe wlhost.exe farcuerelay.exe farcuerelayw.exe guide.html pulsed.png \
         continuous.png remote-page-360.png README.txt CHANGELOG.txt LICENSE.txt \
         THIRD-PARTY-NOTICES.txt; do
  cmp -s "$unpacked/$f" "$programs/$f" || fail "$f differs from the zip's or is missing"
done
[ -f "$programs/uninstall.exe" ] || fail "no uninstall.exe"
leftovers=$(find "$programs" -name '*.new')
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"
cmp -s "$unpacked/farcuein.wlm" "$modules/farcuein.wlm" ||
  fail "the module folder (remembered from the older install) lacks the zip's farcuein.wlm"
[ "$(cat "$modules/farcuein.wlm.bak" 2>/dev/null)" = "another farcuein.wlm" ] ||
  fail "the other farcuein.wlm was not kept as farcuein.wlm.bak"
startmenu="$home/AppData/Roaming/Microsoft/Windows/Start Menu"
# Wine names the Startup folder StartUp.
startup=$(find "$startmenu/Programs" -maxdepth 1 -iname startup)
for f in "$startmenu/Programs/Farcue/Farcue guide.lnk" "$startmenu/Programs/Farcue/Farcue relay.lnk" \
         "$startup/Farcue relay.lnk"; do
  [ -f "$f" ] || fail "no shortcut $f (the logon choice is kept over the upgrade)"
done

path=$(reg_value "$env_key" PATH)
ours=$(printf '%s' "$programs_win" | sed 's/\\/\\\\/g')
expected="str(2):\"$other;$ours\""
[ "$path" = "$expected" ] || fail "PATH after install: $path
    expected $expected"
for pair in 'DisplayName="Farcue"' "DisplayVersion=\"$version\"" \
            'Publisher="the Farcue developers"' 'ModuleFolder="C:\\Host\\Modules"' \
            'PathAdded="1"'; do
  name=${pair%%=*}
  value=$(reg_value "$uninstall_key" "$name")
  [ "$value" = "${pair#*=}" ] || fail "Apps entry: $name reads '$value', expected '${pair#*=}'"
done
[ -n "$(reg_value "$uninstall_key" EstimatedSize)" ] || fail "Apps entry without a size"

# The longer PATH, written while no server runs.
sed -i "s/^\"PATH\"=str(2):\"/&$(printf '%s' "$long" | sed 's/\\/\\\\/g')/" "$prefix/user.reg"
[ "$(reg_value "$env_key" PATH)" = "str(2):\"$long$other;$ours\"" ] ||
  fail "the test could not lengthen PATH: $(reg_value "$env_key" PATH)"

# 5. The silent uninstall. It runs from a copy in the temporary folder,
# which outlives the first process: the server's end is the uninstall's.
wine "$programs/uninstall.exe" /S || fail "the uninstall failed ($?)"
settle
[ ! -e "$programs" ] || fail "left after uninstall: $(find "$programs")"
[ "$(ls "$modules")" = farcuein.wlm ] || fail "the module folder holds: $(ls "$modules")"
[ "$(cat "$modules/farcuein.wlm")" = "another farcuein.wlm" ] ||
  fail "the other farcuein.wlm is not back in place"
[ ! -e "$startmenu/Programs/Farcue" ] || fail "Start menu folder left"
[ ! -e "$startup/Farcue relay.lnk" ] || fail "logon shortcut left"
! grep -q -F "$uninstall_key" "$prefix/user.reg" || fail "the Apps entry is left"
path=$(reg_value "$env_key" PATH)
[ "$path" = "str(2):\"$long$other\"" ] || fail "PATH after uninstall: $path"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installer: install, upgrade, PATH, uninstall as expected"
