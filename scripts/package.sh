#!/usr/bin/env bash
# Builds the Debian package from an existing build (default build/normal),
# checks it with lintian, installs it on this machine with apt-get, runs the
# installed programs and purges it again, checking that nothing is left.
# Needs root (or sudo); scripts/test.sh runs it after the normal tests.
# Usage: scripts/package.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/normal}
pkg=corvalith-updater
start=$SECONDS

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

# Everything the package holds is built already; this only catches up.
cmake --build "$dir"
rm -f "$dir/${pkg}"_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir/${pkg}"_*.deb)
echo "package: $deb, $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Depends | sed 's/^/package: Depends: /'

# Errors fail the step; warnings are shown.
lintian --fail-on error "$deb" 2> >(grep -v "root privileges" >&2)

work=$(mktemp -d)
installed=0
cleanup() {
  if [[ $installed -eq 1 ]]; then
    "${sudo_cmd[@]}" apt-get purge -y -q "$pkg" >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "$(realpath "$deb")" >/dev/null
installed=1
dpkg-query -L "$pkg" >"$work/files"

# The installed programs, not the build tree's: run them from a directory
# outside the tree with a PATH of the system directories only.
(
  cd "$work"
  export PATH=/usr/bin:/bin
  [[ $(command -v Updater) == /usr/bin/Updater ]]
  Updater -h 2>"$work/usage" || true
  grep -q "Application Usage:" "$work/usage"
  man -w Updater
  printf 'firmware image\n' >firmware.bin
  birdtool pack -o smoke.bird --build 1240 --version 2.11.0 --model "HubLink 8" --serial 40F5849A \
    --firmware 0x08000000:firmware.bin
  Updater -C -f smoke.bird
)

"${sudo_cmd[@]}" apt-get purge -y -q "$pkg" >/dev/null
installed=0
if dpkg-query -W "$pkg" >/dev/null 2>&1; then
  echo "package: $pkg still known to dpkg after purge" >&2
  exit 1
fi
left=0
while IFS= read -r path; do
  [[ -d $path ]] && continue
  if [[ -e $path ]]; then
    echo "package: left behind: $path" >&2
    left=1
  fi
done <"$work/files"
[[ $left -eq 0 ]]
echo "package: built, checked, installed, run and purged in $((SECONDS - start)) s"
