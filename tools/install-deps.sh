#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages a build needs, when any is missing.
# Usage: tools/install-deps.sh build|package|test|figures
#   build: compile the daemon; package: also make its .deb with cpack;
#   test: everything the test suite runs (the packaging checks included);
#   figures: what tools/draw-figures.sh draws with.
# As root it runs apt-get itself; otherwise it prints the line to run.
set -eu

packages="cmake g++ make pkg-config libopendht-dev libsystemd-dev"
# What cpack -G DEB runs: dpkg-shlibdeps (dpkg-dev) and file.
package_tools="dpkg-dev file"
case "${1:-build}" in
  build) ;;
  package) packages="$packages $package_tools" ;;
  figures) packages="graphviz gnuplot-nox" ;;
  test) packages="$packages libgtest-dev libssl-dev dhtnode python3-opendht iproute2 util-linux coreutils sed systemd dpkg-dev debootstrap systemd-container" ;;
  *) echo "usage: $0 build|package|test|figures" >&2; exit 2 ;;
esac
[ "${1:-build}" = test ] && packages="$packages $package_tools lintian"

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "bildirim: missing Debian packages:$missing" >&2
  echo "run as root:  apt-get install -y$missing" >&2
  exit 1
fi
echo "bildirim: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
