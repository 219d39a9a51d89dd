#!/bin/sh
# Installs what the three builds and their tests need on a fresh Debian 12
# machine, and makes 32-bit x86 programs runnable. Run as root, or it prints
# the commands to run. Safe to run again.
set -eu

sh "$(dirname "$0")/install-packages.sh" cmake g++ g++-multilib g++-mingw-w64-i686 googletest \
  libgtest-dev libbenchmark-dev wine wine32:i386 qemu-user-static libsndfile1-dev pkg-config \
  gnuplot-nox hyperfine binutils libcli11-dev nlohmann-json3-dev clang-format libxml2-utils git \
  cmark-gfm strip-nondeterminism clang libclang-rt-14-dev liblo-dev scdoc lintian dpkg-dev \
  fakeroot libasio-dev liblo-tools nodejs nsis libboost-dev libutfcpp-dev chromium chromium-driver \
  curl python3-selenium xvfb xdotool x11-apps netpbm libavahi-client-dev libavahi-client-dev:i386 \
  python3-zeroconf python3-websocket iproute2 node-qrcode-generator zbar-tools
# avahi-daemon (and the system bus it brings) for the Zeroconf test, which
# starts them only inside network namespaces of its own: installed without
# being started here (a policy that refuses every service start while it
# installs) and left disabled, so that nothing announces on this machine's
# own networks.
if ! dpkg-query -W -f='${Status}' avahi-daemon 2>/dev/null | grep -q "ok installed"; then
  if [ "$(id -u)" = 0 ]; then
    policy=/usr/sbin/policy-rc.d
    kept=""
    if [ -e "$policy" ]; then
      kept="$policy.farcue-kept"
      mv "$policy" "$kept"
    fi
    restore() {
      rm -f "$policy"
      if [ -n "$kept" ]; then mv "$kept" "$policy"; fi
    }
    trap restore EXIT
    printf '#!/bin/sh\n# farcue scripts/setup.sh: no service starts while it installs\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    sh "$(dirname "$0")/install-packages.sh" avahi-daemon
    if command -v deb-systemd-helper >/dev/null 2>&1; then
      deb-systemd-helper disable avahi-daemon.service avahi-daemon.socket >/dev/null 2>&1 || true
    fi
    restore
    trap - EXIT
  else
    echo "avahi-daemon is missing; as root, scripts/setup.sh installs it without starting it" >&2
    exit 1
  fi
fi
# npm comes with some builds of nodejs; Debian's own nodejs needs its package.
command -v npm >/dev/null 2>&1 || sh "$(dirname "$0")/install-packages.sh" npm
# The npm osc package, an OSC client for farcuerelay's interoperability tests,
# at the version package-lock.json names.
(cd "$(dirname "$0")/../tests/interop" && npm ci --omit=optional --no-audit --no-fund >/dev/null)

# Some kernels (this one among them) cannot start 32-bit x86 programs. Then
# binfmt_misc hands them to qemu's user-mode emulator, which the 32-bit Linux
# tests and wine both rely on.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'int main(void){return 0;}\n' > "$probe_dir/p.c"
gcc -m32 "$probe_dir/p.c" -o "$probe_dir/p32"
if ! "$probe_dir/p32" 2>/dev/null; then
  if [ "$(id -u)" != 0 ]; then
    echo "32-bit programs cannot run here; as root, register qemu-i386 with binfmt_misc (scripts/setup.sh)" >&2
    exit 1
  fi
  [ -e /proc/sys/fs/binfmt_misc/register ] ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] && echo -1 > /proc/sys/fs/binfmt_misc/qemu-i386
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
    > /proc/sys/fs/binfmt_misc/register
  "$probe_dir/p32" || { echo "32-bit programs still cannot run" >&2; exit 1; }
fi
