#!/bin/sh
# The Debian package under a real systemd: boots a minimal Debian 12 with
# systemd as init in a container with a private network (nothing it sends
# leaves it), installs the .deb built from this tree, and checks the service
# the way an operator meets it: it starts and becomes active once ready, its
# lines are in the journal, its store belongs to its dynamic user, a message
# added to the store is published to the container's own bootstrap node, and
# systemd restarts it after SIGKILL and after its watchdog stopped.
#
# The root file system (debootstrap, about a minute) is cached outside the
# build tree, in $BILDIRIM_TEST_CACHE (default /var/cache/bildirim-tests), and
# built again when missing; each run boots a throw-away overlay of it.
#
# Usage: live_systemd_test.sh SOURCE_DIR BUILD_DIR
# Exits 0 when every check passed, 1 when one failed, 77 (skipped) when it
# cannot run here: not root, a tool missing, or no rootfs cached and the
# Debian archive unreachable.
set -u
src=$1
build=$2
cache=${BILDIRIM_TEST_CACHE:-/var/cache/bildirim-tests}
rootfs=$cache/bookworm-systemd
includes=systemd,systemd-sysv,dbus,libnss-systemd,libopendht2,dhtnode,iproute2,procps
# A pause, watchdog and restart delay short enough for a run of a few
# minutes. The watchdog must outlast the longest healthy gap between two
# pets: a stage of two DHT operations, each up to 2.3 s while a peer that
# just left (a killed daemon, a checking peer) still counts as a contact.
# The pause is longer than the watchdog, so only a pause slept in slices
# survives it.
pause=10 watchdog=6 restart=2

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "not ok - $1"; }
skip() { echo "skip: $1"; exit 77; }
have() { command -v "$1" >/dev/null 2>&1; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
timing() { echo "time - $1: $2 s"; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, mounts, systemd-nspawn)"
for tool in debootstrap systemd-nspawn nsenter chroot flock mount umount cmake cpack dpkg-deb; do
  have "$tool" || skip "$tool is not installed (tools/install-deps.sh test installs it)"
done

# --- the cached root file system ------------------------------------------
mkdir -p "$cache" || skip "cannot create $cache"
exec 9>"$cache/lock"
# One run at a time: the cache is shared by every build tree of the machine.
flock -w 900 9 || skip "another run held $cache/lock for 15 minutes"

# The Debian mirror this machine's apt sources name (deb822 or one-line form).
debian_mirror() {
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t]|\n|$)/ {
           for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", $i); split($i, u, " "); print u[1]; exit }
         }' "$file"
  done
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && $3 == "bookworm" { print $2 }'
  echo http://deb.debian.org/debian
}

if [ "$(cat "$rootfs/.bildirim-test-rootfs" 2>/dev/null)" != "$includes" ]; then
  mirror=$(debian_mirror | grep -m 1 .)
  apt_helper=/usr/lib/apt/apt-helper
  [ -x "$apt_helper" ] || skip "no rootfs cached and no $apt_helper to reach the Debian archive"
  probe=$(mktemp)
  if ! timeout 60 "$apt_helper" download-file "$mirror/dists/bookworm/InRelease" "$probe" >/dev/null 2>&1; then
    rm -f "$probe"
    skip "no rootfs cached in $rootfs and the Debian archive $mirror is not reachable"
  fi
  rm -f "$probe"
  echo "building the root file system in $rootfs from $mirror (about a minute)"
  started=$(now)
  rm -rf "$rootfs" "$rootfs.new"
  if ! timeout 900 debootstrap --variant=minbase --include="$includes" bookworm "$rootfs.new" "$mirror" \
      >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log"
    rm -rf "$rootfs.new"
    fail "debootstrap of bookworm failed (log: $cache/debootstrap.log)"
    exit 1
  fi
  echo "$includes" >"$rootfs.new/.bildirim-test-rootfs"
  mv "$rootfs.new" "$rootfs"
  timing "debootstrap" "$(since "$started")"
fi

# --- the package ----------------------------------------------------------
# Release, joining the bootstrap node inside the container, short pause.
started=$(now)
pkg_build=$build/live-systemd-pkg
if ! out=$( { cmake -S "$src" -B "$pkg_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DBILDIRIM_BENCHMARKS=OFF -DBILDIRIM_SANITIZE=OFF -DBILDIRIM_BOOTSTRAP_HOST=127.0.0.1 \
      -DBILDIRIM_CYCLE_PAUSE_SECONDS=$pause &&
    cmake --build "$pkg_build" -j 6 &&
    (cd "$pkg_build" && rm -f ./*.deb && cpack -G DEB); } 2>&1); then
  echo "$out" | tail -n 30
  fail "building the .deb failed"
  exit 1
fi
deb=$(find "$pkg_build" -maxdepth 1 -name 'bildirim_*.deb' | head -n 1)
[ -n "$deb" ] || { fail "cpack made no .deb in $pkg_build"; exit 1; }
timing "package build" "$(since "$started")"

# --- a throw-away machine -------------------------------------------------
work=$(mktemp -d /var/tmp/bildirim-live.XXXXXX) || exit 1
root=$work/root
nspawn_pid=""
mounted=false

# Runs a command inside the booted machine, in all its namespaces.
inside() { nsenter -t "$leader" -a -- "$@"; }

teardown() {
  status=$?
  trap - EXIT INT TERM
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks systemd inside to power off; bounded, then SIGKILL.
    kill -TERM "$nspawn_pid" 2>/dev/null
    i=0
    while kill -0 "$nspawn_pid" 2>/dev/null && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  if $mounted; then
    umount "$root" 2>/dev/null || umount -l "$root"
  fi
  rm -rf "$work"
  exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$root" "$work/upper" "$work/overlay-work"
mount -t overlay overlay -o "lowerdir=$rootfs,upperdir=$work/upper,workdir=$work/overlay-work" "$root" ||
  { fail "cannot mount an overlay of $rootfs"; exit 1; }
mounted=true

cp "$deb" "$root/tmp/bildirim.deb"
if out=$(chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    /tmp/bildirim.deb 2>&1); then
  pass "the .deb installs with apt-get ($(basename "$deb"))"
else
  echo "$out" | tail -n 20
  fail "apt-get install of the .deb failed"
  exit 1
fi
echo 'DHT_ARGS="-p 4222"' >"$root/etc/default/dhtnode"
mkdir -p "$root/etc/systemd/system/bildirim.service.d"
cat >"$root/etc/systemd/system/bildirim.service.d/test.conf" <<EOF
[Service]
WatchdogSec=${watchdog}s
RestartSec=${restart}s
TimeoutAbortSec=5s
EOF
chroot "$root" systemctl enable bildirim.service >/dev/null 2>&1 ||
  { fail "systemctl enable bildirim failed"; exit 1; }
[ -x "$root/usr/bin/bildirim-ekle" ] || { fail "the package holds no /usr/bin/bildirim-ekle"; exit 1; }

# The host runs neither systemd nor D-Bus: --register=no and --keep-unit.
started=$(now)
systemd-nspawn -q -b -D "$root" --private-network --register=no --keep-unit \
  --resolv-conf=off --console=pipe </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
leader=""
i=0
while [ -z "$leader" ] && [ "$i" -lt 200 ] && kill -0 "$nspawn_pid" 2>/dev/null; do
  leader=$(awk '{ print $1 }' "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null)
  [ -n "$leader" ] || sleep 0.05
  i=$((i + 1))
done
[ -n "$leader" ] || { cat "$work/console.log"; fail "the machine did not start"; exit 1; }

# wait_for SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds.
wait_for() {
  tenths=$(($1 * 10)); shift
  n=0
  until "$@" >/dev/null 2>&1; do
    n=$((n + 1))
    [ "$n" -ge "$tenths" ] && return 1
    sleep 0.1
  done
}
booted() { state=$(inside systemctl is-system-running 2>/dev/null); [ "$state" = running ] || [ "$state" = degraded ]; }
if wait_for 60 booted; then
  timing "boot to multi-user" "$(since "$started")"
  pass "the machine boots with systemd ($(inside systemctl is-system-running))"
else
  tail -n 30 "$work/console.log"
  fail "the machine did not finish booting"
  exit 1
fi

show() { inside systemctl show -P "$2" "$1"; }
active() { [ "$(show bildirim.service ActiveState)/$(show bildirim.service SubState)" = active/running ]; }
main_pid() { show bildirim.service MainPID; }

if wait_for 60 active; then
  # Type=notify: active only once READY=1 arrived.
  ready=$(show bildirim.service ActiveEnterTimestampMonotonic)
  began=$(show bildirim.service ExecMainStartTimestampMonotonic)
  timing "start to READY" "$(awk -v a="$began" -v b="$ready" 'BEGIN { printf "%.2f", (b - a) / 1e6 }')"
  pass "bildirim.service is active (running) after READY"
else
  inside systemctl status --no-pager bildirim.service
  fail "bildirim.service did not become active (running)"
  exit 1
fi
settings="$(show bildirim.service Type) $(show bildirim.service NotifyAccess) $(show bildirim.service WatchdogUSec) $(show bildirim.service Restart)"
if [ "$settings" = "notify main ${watchdog}s on-failure" ]; then
  pass "unit as systemd loaded it: Type, NotifyAccess, WatchdogSec from the drop-in, Restart: $settings"
else
  fail "unit settings as loaded: $settings"
fi

journal() { inside journalctl -q -o cat -u bildirim.service --no-pager; }
in_journal() { journal | grep -qxF "$1"; }
if wait_for 30 in_journal "aranan hash:torvek-bildirim" &&
   in_journal "aranan=torvek-bildirim: db9b60ebf4d5d1efdb40e0b7430f3e4a1ad3e536"; then
  pass "the start-up line and the cycle's lines are in the journal"
else
  journal | tail -n 20
  fail "the daemon's lines are not in the journal"
fi

owner=$(inside stat -c %U:%u /var/lib/bildirim/mesajlar)
pid_uid=$(inside ps -o uid= -p "$(main_pid)" | tr -d ' ')
case "$owner" in
  bildirim:"$pid_uid") pass "/var/lib/bildirim/mesajlar belongs to the dynamic user ($owner)" ;;
  *) fail "/var/lib/bildirim/mesajlar belongs to $owner, the daemon runs as uid $pid_uid" ;;
esac

# published NAME: the daemon reported both puts for it, and the bootstrap
# node (the container's dhtnode) holds the content under the message's key.
# The publishing lines of one name: the name, "içerik doğrulandı...",
# "1:icerik besleme", a banner, "1:isim besleme".
published() {
  journal | grep -A5 -xF "$1" | grep -qxF "1:isim besleme"
}
# dht_get KEY: what a fresh dhtnode peer inside the machine gets under KEY
# (a text, hashed, or 40 hex digits) from the bootstrap node; it prints a
# value's data as text or as hex.
dht_get() {
  (echo "g $1"; sleep 3; echo x) | inside timeout -k 5 20 dhtnode -p 0 -b 127.0.0.1:4222 2>&1
}
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
check_published() {
  how=$1 name=$2 text=$3
  if wait_for 60 published "$name"; then
    timing "$how: added to published" "$(since "$added")"
    pass "$how: the daemon reports message $name published (content and announcement)"
  else
    journal | tail -n 20
    fail "$how: message $name was not published"
    return
  fi
  channel=$(dht_get torvek-bildirim)
  # Given 64 hex digits dhtnode would not hash them; the key is their SHA-1.
  content=$(dht_get "$(printf '%s' "$name" | sha1sum | cut -d' ' -f1)")
  if { echo "$channel" | grep -q -e "$name" -e "$(hex "$name")"; } &&
     { echo "$content" | grep -q -e "$text" -e "$(hex "$text")"; }; then
    pass "$how: another peer gets the announcement and the content from the bootstrap node"
  else
    echo "$channel"; echo "$content"
    fail "$how: another peer does not get message $name from the bootstrap node"
  fi
}

text="hand-made message $(date +%s%N)"
name=$(printf '%s\n' "$text" | sha256sum | cut -d' ' -f1)
added=$(now)
printf '%s\n' "$text" | inside sh -c "f=\$(mktemp) && cat >\"\$f\" && install -m 644 \"\$f\" /var/lib/bildirim/mesajlar/$name && rm -f \"\$f\""
check_published "install -m 644" "$name" "$text"

{
  text="bildirim-ekle message $(date +%s%N)"
  name=$(printf '%s\n' "$text" | sha256sum | cut -d' ' -f1)
  added=$(now)
  # Written from inside: the machine's /tmp is a tmpfs of its own.
  printf '%s\n' "$text" | inside sh -c 'cat >/root/message.txt'
  printed=$(inside /usr/bin/bildirim-ekle -C /var/lib/bildirim /root/message.txt 2>&1)
  if [ "$printed" = "$name" ]; then
    pass "bildirim-ekle -C /var/lib/bildirim prints the message's name"
  else
    fail "bildirim-ekle printed '$printed', not $name"
  fi
  check_published "bildirim-ekle" "$name" "$text"
}

# restarted OLD_PID: a new main process is running.
restarted() { pid=$(main_pid); [ "$pid" != 0 ] && [ "$pid" != "$1" ] && active; }
restarts() { show bildirim.service NRestarts; }

old=$(main_pid) count=$(restarts)
if [ "$count" = 0 ]; then
  pass "no restart so far"
else
  inside journalctl -q -u bildirim.service --no-pager | grep -v "^.*bildirim\[[0-9]*\]: " | tail -n 10
  fail "the daemon was restarted $count times before any fault was made"
fi
started=$(now)
inside systemctl kill -s KILL bildirim.service
if wait_for 60 restarted "$old"; then
  took=$(since "$started")
  timing "SIGKILL to active again" "$took"
  if awk -v t="$took" -v r="$restart" 'BEGIN { exit !(t >= r) }' && [ "$(restarts)" -gt "$count" ]; then
    pass "systemctl kill -s KILL: restarted after RestartSec=${restart}s (NRestarts $(restarts))"
  else
    fail "after SIGKILL: active again after $took s (RestartSec=${restart}s), NRestarts $(restarts)"
  fi
else
  inside systemctl status --no-pager bildirim.service
  fail "systemctl kill -s KILL: the daemon was not restarted"
fi

# A healthy daemon under the short watchdog lives through cycles and pauses.
old=$(main_pid) count=$(restarts)
cycles_before=$(journal | grep -cxF "aranan hash:torvek-bildirim")
healthy() { [ "$(journal | grep -cxF "aranan hash:torvek-bildirim")" -ge $((cycles_before + 2)) ]; }
if wait_for 60 healthy && [ "$(main_pid)" = "$old" ] && [ "$(restarts)" = "$count" ]; then
  pass "with WatchdogSec=${watchdog}s and a ${pause}s pause the daemon runs two cycles unrestarted"
else
  fail "with WatchdogSec=${watchdog}s the daemon did not run two cycles unrestarted (NRestarts $(restarts))"
fi

old=$(main_pid) count=$(restarts)
started=$(now)
inside kill -STOP "$old"
if wait_for 60 restarted "$old"; then
  took=$(since "$started")
  timing "SIGSTOP to active again (watchdog)" "$took"
  if inside journalctl -q -o cat -u bildirim.service --no-pager | grep -q "Watchdog timeout"; then
    pass "a stopped daemon: watchdog timeout, restarted (NRestarts $(restarts))"
  else
    fail "restarted after SIGSTOP, but the journal shows no watchdog timeout"
  fi
else
  inside systemctl status --no-pager bildirim.service
  fail "a stopped daemon was not restarted by the watchdog"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
