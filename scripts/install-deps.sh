#!/usr/bin/env bash
# Installs the Debian packages a make target needs, when missing, and says so
# first, in one line: the target, what it needs, and what is installed now.
# Usage: scripts/install-deps.sh TARGET PURPOSE...
#   build    the client and the simulator: compiler, CMake, Ninja, libxml2
#   package  the Debian package: dpkg-shlibdeps (dpkg-dev) and file, which
#            CPack uses to declare the libraries the programs need
#   test     the test suite: GoogleTest and the tools the tests run (lintian,
#            hardening-check from devscripts, man, logrotate, nft, ip,
#            faketime, bindfs, python3, promtool from prometheus), with
#            the package's, whose tests build it
#   fuzz     libFuzzer: clang and its run-time libraries
#   bench    Google Benchmark, and python3 for the report
#   all      every purpose (make deps)
set -euo pipefail
target=$1
shift
declare -A needs=(
  [build]="g++ cmake ninja-build pkg-config make libxml2-dev"
  [package]="dpkg-dev file"
  [test]="libgtest-dev libgmock-dev dpkg-dev file man-db groff-base logrotate lintian python3 nftables iproute2 faketime devscripts prometheus bindfs"
  [fuzz]="clang libclang-rt-14-dev"
  [bench]="libbenchmark-dev python3"
)
purposes=("$@")
if [ "${purposes[*]}" = all ]; then
  purposes=(build package test fuzz bench)
fi
packages=()
for purpose in "${purposes[@]}"; do
  [ -n "${needs[$purpose]+set}" ] || { echo "install-deps: no purpose '$purpose'" >&2; exit 2; }
  for p in ${needs[$purpose]}; do
    [[ " ${packages[*]} " == *" $p "* ]] || packages+=("$p")
  done
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "$target needs the Debian packages ${packages[*]}: all installed"
  exit 0
fi
echo "$target needs the Debian packages ${packages[*]}: installing ${missing[*]} (apt-get, as root)"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
