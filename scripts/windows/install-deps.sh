#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests need, when missing:
# the mingw-w64 compilers, Wine to run the programs, dpkg-dev for
# `apt-get source`, zip, wixl and msitools for the packages, osslsigncode and
# openssl for signing them. Also adds a deb-src entry for
# the archive already configured, so that libxml2 can be built from
# Debian's own source package.
set -euo pipefail
packages=(g++-mingw-w64-x86-64 wine64 dpkg-dev zip cmake ninja-build make msitools wixl osslsigncode openssl unzip python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# One line first, as every make target says what it installs.
if ((${#missing[@]})); then
  echo "The Windows build needs the Debian packages ${packages[*]}: installing ${missing[*]} (apt-get, as root)"
else
  echo "The Windows build needs the Debian packages ${packages[*]}: all installed"
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo

sources=/etc/apt/sources.list.d/quelmarin-deb-src.sources
need_update=0
if [ ! -f "$sources" ]; then
  # The same archives as the binary entries, for source packages.
  found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$f" = "$sources" ] && continue
    if grep -qE '^Types:.*\bdeb\b' "$f"; then
      sed -E 's/^Types:.*/Types: deb-src/' "$f"
      echo
      found=1
    fi
  done > /tmp/quelmarin-deb-src.$$
  if [ "$found" -eq 0 ] && [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list > /tmp/quelmarin-deb-src.$$
    sources=/etc/apt/sources.list.d/quelmarin-deb-src.list
  fi
  $SUDO install -m 0644 /tmp/quelmarin-deb-src.$$ "$sources"
  rm -f /tmp/quelmarin-deb-src.$$
  need_update=1
fi

if ((${#missing[@]})) || ((need_update)); then
  $SUDO apt-get update -qq
fi
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends --no-upgrade \
    "${missing[@]}"
fi
