#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Shows bildirim at work on one machine: a local bootstrap node and three
# daemons in a private network namespace, so nothing leaves its loopback.
# One daemon starts with a few messages; the demo prints them as they reach
# the other two, then stops everything it started. Exits 0 when every message
# reached both peers in time, 1 otherwise.
# Usage (as root): tools/demo.sh
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/demo"
pause=5        # seconds between two cycles of the demo daemons
deadline=90    # seconds the messages get to cross

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run it as root (sudo $0): it needs a private network namespace" >&2
  exit 1
fi

if [ "${1:-}" != "--inside" ]; then
  "$top/tools/install-deps.sh" build
  missing=""
  for package in dhtnode iproute2 util-linux coreutils; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $package"
    fi
  done
  if [ -n "$missing" ]; then
    echo "demo: installing$missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
  fi
  echo "demo: building the daemon for a bootstrap node on 127.0.0.1 in $build"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DBILDIRIM_BENCHMARKS=OFF -DBILDIRIM_BOOTSTRAP_HOST=127.0.0.1 \
    -DBILDIRIM_CYCLE_PAUSE_SECONDS=$pause >/dev/null
  cmake --build "$build" --target bildirim -j "$(nproc)" >/dev/null
  exec unshare --net -- "$top/tools/demo.sh" --inside "$build/bildirim"
fi

# From here on: inside the private network namespace.
daemon="$2"
ip link set lo up
work=$(mktemp -d /tmp/bildirim-demo.XXXXXX)
daemon_pids=""
bootstrap_pid=""

# A child that exited stays a zombie until reaped, and kill -0 still
# succeeds on it; /proc tells the two apart.
running() {
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) || state=""
  [ -n "$state" ] && [ "$state" != Z ]
}

# SIGTERM, then SIGKILL whatever still runs after $1 tenths of a second.
stop() {
  tenths=$1; shift
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  i=0
  while [ "$i" -lt "$tenths" ]; do
    alive=""
    for pid in "$@"; do running "$pid" && alive="$alive $pid"; done
    [ -z "$alive" ] && break
    sleep 0.1
    i=$((i + 1))
  done
  for pid in "$@"; do
    if running "$pid"; then
      echo "demo: pid $pid ignored SIGTERM, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

cleanup() {
  status=$?
  trap - EXIT INT TERM
  # The daemons first: the bootstrap node is slow to stop right after a peer
  # vanished, so it gets the longer wait.
  # shellcheck disable=SC2086
  [ -n "$daemon_pids" ] && stop 50 $daemon_pids
  [ -n "$bootstrap_pid" ] && stop 150 "$bootstrap_pid"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

dhtnode -s -p 4222 </dev/null >"$work/bootstrap.log" 2>&1 &
bootstrap_pid=$!
i=0
until ss -Hlun 'sport = :4222' | grep -q 4222; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! running "$bootstrap_pid"; then
    echo "demo: the bootstrap node did not start:" >&2
    cat "$work/bootstrap.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "demo: bootstrap node on 127.0.0.1:4222 (pid $bootstrap_pid)"

for peer in a b c; do mkdir -p "$work/$peer/mesajlar"; done
names=""
for text in "Merhaba, bu ilk mesaj." "Second message: hello from peer a." "Üçüncü mesaj — üç eşe de ulaşmalı."; do
  name=$(printf '%s\n' "$text" | sha256sum | cut -d' ' -f1)
  printf '%s\n' "$text" >"$work/a/mesajlar/$name"
  names="$names $name"
  echo "demo: peer a starts with $name: $text"
done
total=$(echo "$names" | wc -w)

for peer in a b c; do
  (cd "$work/$peer" && exec "$daemon") </dev/null >"$work/$peer.log" 2>&1 &
  daemon_pids="$daemon_pids $!"
  echo "demo: daemon $peer started in $work/$peer (pid $!)"
done

# A message counts once it is in the store under its name with content that
# hashes to that name.
seen=""
start=$(date +%s)
while :; do
  complete=true
  for peer in b c; do
    for name in $names; do
      file="$work/$peer/mesajlar/$name"
      case " $seen " in *" $peer:$name "*) continue ;; esac
      if [ -f "$file" ] && [ "$(sha256sum <"$file" | cut -d' ' -f1)" = "$name" ]; then
        seen="$seen $peer:$name"
        echo "demo: after $(( $(date +%s) - start )) s peer $peer has $name: $(cat "$file")"
      else
        complete=false
      fi
    done
  done
  if $complete; then
    echo "demo: all $total messages reached peers b and c in $(( $(date +%s) - start )) s"
    echo "demo: what daemon b printed when it fetched them:"
    grep -a -A1 --no-group-separator 'içerik oluşturulacak' "$work/b.log" | sed 's/^/  b| /' || true
    exit 0
  fi
  if [ $(( $(date +%s) - start )) -ge "$deadline" ]; then
    echo "demo: FAILED: the messages did not reach both peers within $deadline s" >&2
    for peer in a b c; do
      echo "--- last lines of daemon $peer:" >&2
      tail -n 15 "$work/$peer.log" >&2
    done
    exit 1
  fi
  for pid in $daemon_pids; do
    if ! running "$pid"; then
      echo "demo: FAILED: daemon pid $pid exited" >&2
      cat "$work"/*.log >&2
      exit 1
    fi
  done
  sleep 1
done
