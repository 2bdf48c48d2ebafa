#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks, the manual pages and
# the Debian package need. Runs as root, or as a user who may use sudo; installs nothing when
# every package is there already. Works on Debian 12 and on later releases and derivatives.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config clang libclang-rt-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev libplist-utils
  libhowardhinnant-date-dev tzdata libdbus-1-dev dbus-daemon libcli11-dev libedit-dev
  go-md2man debhelper dpkg-dev
  libsdbus-c++-dev libsystemd-dev python3 python3-dbusmock modemmanager-dev network-manager-dev
  nlohmann-json3-dev chromium
  python3-jsonschema
  modemmanager network-manager polkitd
  libgtk-4-dev libadwaita-1-dev
  xvfb xauth at-spi2-core gir1.2-atspi-2.0 gir1.2-gdkpixbuf-2.0 python3-gi fonts-cantarell
  adwaita-icon-theme librsvg2-common
  desktop-file-utils appstream lintian
)

# Debian or a derivative: what /etc/os-release says, and apt and dpkg to install with.
os_id="" os_like=""
if [ -r /etc/os-release ]; then
  os_id=$(. /etc/os-release && echo "${ID:-}")
  os_like=$(. /etc/os-release && echo "${ID_LIKE:-}")
fi
case " $os_id $os_like " in
  *" debian "*) ;;
  *)
    echo "install-deps: this script installs Debian packages with apt-get, and this system" \
      "(${os_id:-unknown}) is not Debian or a derivative of it. Install the equivalents of:" \
      "${packages[*]}" >&2
    exit 1
    ;;
esac
for tool in apt-get dpkg-query; do
  command -v "$tool" >/dev/null 2>&1 || { echo "install-deps: $tool is missing" >&2; exit 1; }
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# apt-get runs as root: directly, or through sudo, which does not pass the caller's environment
# on by itself; env hands apt-get the settings that must reach it.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: these packages are missing: ${missing[*]}" >&2
    echo "install-deps: run this script as root, or install sudo and run it as a user who may" \
      "use it, or have an administrator run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
settings=(DEBIAN_FRONTEND=noninteractive)
for v in http_proxy https_proxy ftp_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -n "${!v:-}" ] && settings+=("$v=${!v}")
done
# ModemManager, NetworkManager and polkitd are installed for the tests, which run their own
# copies on private buses: on a machine run by systemd, the packages' scripts would otherwise
# start them, and NetworkManager would take over the machine's network. A policy-rc.d that
# refuses every start (as container images ship) is in place during the install.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by kelvane install-deps.sh for one install.\nexit 101\n' |
    "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  own_policy=1
  trap '"${as_root[@]}" rm -f "$policy"' EXIT
fi
echo "install-deps: installing ${missing[*]}" >&2
"${as_root[@]}" env "${settings[@]}" apt-get update -qq
"${as_root[@]}" env "${settings[@]}" apt-get install -y -qq "${missing[@]}"
if [ "$own_policy" -eq 1 ]; then
  "${as_root[@]}" rm -f "$policy"
  trap - EXIT
fi
