#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Does what a new user does with the README, on a pristine Debian 12: a
# minimal bookworm (debootstrap --variant=minbase, plus git), the current
# commit cloned into it, and, as root there, the README's commands exactly as
# written (without "sudo", which a minimal system lacks and root does not
# need):
#   1. the run command of "Quick start": passes once the daemon it builds
#      prints its start-up line and begins a cycle;
#   2. the test command of "Quick start", twice: once with /sys bound from
#      the host (its cgroups visible, as in many build chroots and CI
#      runners) and once with a sysfs of the chroot's own (no cgroups);
#      each passes when it exits 0 (the live systemd test skips in a
#      chroot, saying why);
#   3. the steps of "Installing the package": pass when they exit 0 and the
#      package is installed, with bildirim-ekle and both manual pages working.
# A step that needs a package nobody installs fails here before it ships.
# Prints each step's result and time; exits 0 only when every step passed.
#
# Usage (as root): tools/pristine-check.sh
# BILDIRIM_PRISTINE_CACHE   where the debootstrap result is kept between runs
#                           (default /var/cache/bildirim-pristine)
# BILDIRIM_PRISTINE_MIRROR  the Debian archive (default: this machine's)
# BILDIRIM_PRISTINE_CPUS    CPUs the check may use (default 6)
#
# Network: apt in the chroot talks to the Debian archive, nothing else leaves
# the machine. The daemon of the run command joins its fixed bootstrap host,
# which the chroot's /etc/hosts points at loopback; the tests make private
# network namespaces of their own.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${BILDIRIM_PRISTINE_CACHE:-/var/cache/bildirim-pristine}
cpus=${BILDIRIM_PRISTINE_CPUS:-6}
run_deadline=1800   # seconds for the run command to install, build and begin a cycle
test_deadline=5400  # seconds for the test command
package_deadline=1800

say() { echo "pristine-check: $*"; }
die() { echo "pristine-check: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run it as root: it makes a chroot and mounts /proc, /sys and /dev in it"

# Everything below runs in a mount namespace of its own, so that the chroot's
# mounts are never seen outside and go away with the script even if it is
# killed; they are also unmounted on the way out.
if [ "${1:-}" != "--in-private-mounts" ]; then
  exec unshare --mount --propagation private -- "$0" --in-private-mounts
fi

for tool in debootstrap git taskset; do
  command -v "$tool" >/dev/null 2>&1 || die "needs $tool (apt-get install debootstrap git util-linux)"
done

# The archive this machine's apt uses, unless told otherwise.
mirror=${BILDIRIM_PRISTINE_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -n 's|^URIs: *\(https\{0,1\}://[^ ]*/debian\)/*$|\1|p; s|^deb  *\(https\{0,1\}://[^ ]*/debian\)/* .*|\1|p' |
    head -n 1)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
fi

commit=$(git -C "$top" rev-parse HEAD)
if [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
  say "note: uncommitted changes are not checked, only commit $commit"
fi

now() { date +%s; }
start_all=$(now)

# --- The pristine base, made once ---------------------------------------------
base="$cache/base"
if [ ! -f "$base/.bildirim-pristine-complete" ]; then
  say "making the pristine base in $base (debootstrap --variant=minbase bookworm from $mirror)"
  mkdir -p "$cache"
  rm -rf --one-file-system "$cache/base.new" "$base"
  t=$(now)
  debootstrap --variant=minbase --include=git bookworm "$cache/base.new" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    die "debootstrap failed; see $cache/debootstrap.log"
  touch "$cache/base.new/.bildirim-pristine-complete"
  mv "$cache/base.new" "$base"
  say "base made in $(( $(now) - t )) s"
fi

# --- A fresh copy of it for this run ---------------------------------------------
root=$(mktemp -d /var/tmp/bildirim-pristine.XXXXXX)
logs="$root.logs"
mkdir -p "$logs"
mounted=""
group=""

cleanup() {
  status=$?
  trap - EXIT INT TERM
  # What this run started in the chroot: the process group of a step, then
  # anything else still rooted there, each by its id.
  [ -n "$group" ] && kill -s KILL -- "-$group" 2>/dev/null
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ]; then
      kill -s KILL "${proc#/proc/}" 2>/dev/null || true
    fi
  done
  for point in $mounted; do
    umount -R "$point" 2>/dev/null || umount -R -l "$point" 2>/dev/null || true
  done
  if grep -q -e " $root " -e " $root/" /proc/self/mounts; then
    echo "pristine-check: still mounted below $root; left in place" >&2
  else
    rm -rf --one-file-system "$root"
  fi
  say "logs kept in $logs"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# use_sys host|own: /sys in the chroot bound from the host (recursively, so
# its cgroup hierarchy is seen), or a sysfs of its own, which shows none.
use_sys() {
  umount -R "$root/sys" 2>/dev/null || true
  if [ "$1" = host ]; then
    mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
  else
    mount -t sysfs sysfs "$root/sys"
  fi
}

t=$(now)
cp -a "$base/." "$root/"
rm -f "$root/.bildirim-pristine-complete"
# The root a mount point of its own, as on a real system: the tests that
# mount a small tmpfs make "/" private first, which needs a mount there.
mount --bind "$root" "$root" && mounted="$root"
mount -t proc proc "$root/proc" && mounted="$root/proc $mounted"
mounted="$root/sys $mounted"
use_sys host
mount --rbind /dev "$root/dev" && mounted="$root/dev $mounted"
mount --make-rslave "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A Debian 12 system as installed also has its updates and security archives.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
# apt asks before it installs a local .deb; the new user answers yes.
echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90pristine-check"
# The daemon that users build joins bootstrap.jami.net; here it finds loopback.
printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 bootstrap.jami.net\n::1 bootstrap.jami.net\n' >"$root/etc/hosts"
git clone --quiet "$top" "$root/srv/bildirim"
git -C "$root/srv/bildirim" checkout --quiet --detach "$commit"
say "chroot $root ready in $(( $(now) - t )) s: commit $commit, $cpus CPUs, archive $mirror"

# The README's indented command lines of one section.
readme_commands() {
  awk -v section="$1" '
    /^## / { inside = (index($0, "## " section) == 1); next }
    inside && /^    [^ ]/ { line = substr($0, 5); if (cont) { cmd = cmd "\n" line } else { cmd = line }
                            cont = (line ~ /\\$/ || line ~ /&&$/ || line ~ /\|$/)
                            if (!cont) print cmd }
  ' "$root/srv/bildirim/README.md" | sed 's/^sudo //; s/| sudo /| /g'
}

# in_chroot LOG SECONDS COMMAND: runs COMMAND with /bin/sh in the clone as a
# fresh root login would, bounded in time, in a process group of its own
# (in the background: $group is its id).
in_chroot() {
  log=$1 seconds=$2 command=$3
  setsid -w taskset -c "0-$((cpus - 1))" timeout --kill-after=10 "$seconds" \
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/sh -c "cd /srv/bildirim && $command" </dev/null >"$log" 2>&1 &
  group=$!
}

results=""
failed=0
record() {  # record NAME RESULT SECONDS
  results="$results$(printf '  %-9s %-4s %5s s  %s' "$1" "$2" "$3" "$4")
"
  [ "$2" = pass ] || failed=$((failed + 1))
}

# --- 1. The run command ----------------------------------------------------------
quick=$(readme_commands "Quick start")
run_command=$(echo "$quick" | sed -n 1p)
test_command=$(echo "$quick" | sed -n 2p)
[ -n "$run_command" ] && [ -n "$test_command" ] || die "no run and test command in the README's Quick start"
say "1. run command: $run_command"
t=$(now)
in_chroot "$logs/run.log" "$run_deadline" "$run_command"
result=fail
i=0
while [ "$i" -lt "$run_deadline" ]; do
  if grep -q '^aranan=torvek-bildirim: [0-9a-f]\{40\}$' "$logs/run.log" &&
     grep -q '^aranan hash:torvek-bildirim$' "$logs/run.log"; then
    result=pass
    break
  fi
  kill -0 "$group" 2>/dev/null || break
  sleep 1
  i=$((i + 1))
done
elapsed=$(( $(now) - t ))
kill -s TERM -- "-$group" 2>/dev/null || true
i=0
while kill -0 "$group" 2>/dev/null && [ "$i" -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
kill -s KILL -- "-$group" 2>/dev/null || true
wait "$group" 2>/dev/null || true
group=""
record run "$result" "$elapsed" "start-up line and a cycle (log: run.log)"
[ "$result" = pass ] || tail -n 30 "$logs/run.log" >&2

# --- 2. The test command, with the host's /sys and with one of its own ------------
# run_tests NAME SYS
run_tests() {
  use_sys "$2"
  say "2. test command ($1: /sys $2): $test_command"
  t=$(now)
  in_chroot "$logs/$1.log" "$test_deadline" "$test_command"
  status=0
  wait "$group" || status=$?
  group=""
  elapsed=$(( $(now) - t ))
  summary=$(grep -a '% tests passed' "$logs/$1.log" | tail -n 1)
  skipped=$(grep -a -c '^[[:space:]]*[0-9]* - .*(Skipped)$' "$logs/$1.log" || true)
  [ -n "$summary" ] && summary="$summary, $skipped skipped"
  if [ "$status" -eq 0 ]; then
    record "$1" pass "$elapsed" "${summary:-exit 0} (log: $1.log)"
  else
    record "$1" fail "$elapsed" "exit $status; ${summary:-no test summary} (log: $1.log)"
    tail -n 40 "$logs/$1.log" >&2
  fi
}
run_tests test-sys host
run_tests test-own own
use_sys host

# --- 3. The package-building steps -------------------------------------------------------
steps=$(readme_commands "Installing the package")
say "3. package steps:"
echo "$steps" | sed 's/^/     /'
t=$(now)
in_chroot "$logs/package.log" "$package_deadline" "set -e
$steps
dpkg-query -W -f='\${Status}\\n' bildirim | grep -qx 'install ok installed'
printf 'pristine\\n' >/tmp/message && mkdir -p /tmp/store/mesajlar
[ \"\$(bildirim-ekle -C /tmp/store /tmp/message)\" = \"\$(sha256sum </tmp/message | cut -d' ' -f1)\" ]
man -w bildirim bildirim-ekle"
status=0
wait "$group" || status=$?
group=""
elapsed=$(( $(now) - t ))
if [ "$status" -eq 0 ]; then
  record package pass "$elapsed" "built, installed; bildirim-ekle and the manual pages work (log: package.log)"
else
  record package fail "$elapsed" "exit $status (log: package.log)"
  tail -n 30 "$logs/package.log" >&2
fi

say "results for commit $commit, $(( $(now) - start_all )) s in all:"
printf '%s' "$results"
if [ "$failed" -eq 0 ]; then
  say "PASS"
else
  say "FAIL ($failed of 4 steps)"
  exit 1
fi
