#!/bin/sh
# Installs the Debian packages a build needs, when any is missing.
# Usage: tools/install-deps.sh build|test
# As root it runs apt-get itself; otherwise it prints the line to run.
set -eu

packages="cmake g++ make pkg-config libopendht-dev libsystemd-dev"
case "${1:-build}" in
  build) ;;
  test) packages="$packages libgtest-dev libssl-dev dhtnode python3-opendht iproute2 util-linux coreutils sed systemd dpkg-dev debootstrap systemd-container" ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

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
