#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package under a real systemd: boots a minimal Debian 12 with
# systemd as init in a container with a private network (nothing it sends
# leaves it), installs the .deb built from this tree, and checks the service
# the way an operator meets it: it starts and becomes active once ready, its
# lines are in the journal, its store belongs to its dynamic user, a message
# added to the store is published to the container's own bootstrap node, and
# systemd restarts it after SIGKILL and after its watchdog stopped. Then
# what the journal keeps of a steady cycle of 1,000 names, as shipped
# (LogLevelMax=info) and with every line stored (LogLevelMax=debug), and that
# a cycle that fetches and publishes has every event line stored at its
# priority and no roll-call.
#
# The root file system (debootstrap, about a minute) is cached outside the
# build tree, in $BILDIRIM_TEST_CACHE (default /var/cache/bildirim-tests), and
# built again when missing; each run boots a throw-away overlay of it.
#
# Usage: live_systemd_test.sh SOURCE_DIR BUILD_DIR
# Exits 0 when every check passed, 1 when one failed, 77 (skipped) when it
# cannot run here: not root, a tool missing, a machine that cannot boot a
# container (a chroot, no cgroups, no namespaces), or no rootfs cached and
# the Debian archive unreachable.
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
for tool in debootstrap systemd-nspawn nsenter chroot flock mount umount unshare cmake cpack dpkg-deb; do
  have "$tool" || skip "$tool is not installed (tools/install-deps.sh test installs it)"
done
# Where systemd-nspawn cannot boot a machine, say why before spending a
# minute on debootstrap and the package build.
# in_chroot: true when this process runs chrooted below another root (a
# package builder's or CI runner's chroot): the machine starts there but
# never finishes booting. systemd-detect-virt --chroot answers when it may
# look at the root of pid 1; where it may not ("Permission denied" without
# CAP_SYS_PTRACE) the mount table tells: a chroot sees no mount at "/", or
# one whose root is a directory inside another file system.
in_chroot() {
  if have systemd-detect-virt; then
    said=$(systemd-detect-virt --chroot 2>&1) && return 0
    [ -z "$said" ] && return 1
  fi
  root_of_slash=$(awk '$5 == "/" { r = $4 } END { print r }' /proc/self/mountinfo 2>/dev/null)
  [ "$root_of_slash" != / ]
}
[ -r /proc/self/mountinfo ] || skip "no /proc mounted: systemd-nspawn cannot start a machine here"
in_chroot && skip "running in a chroot: systemd-nspawn cannot boot a machine here"
# systemd-nspawn needs the cgroup hierarchy, which a bare chroot lacks, and
# must be able to write it.
case "$(stat -f -c %T /sys/fs/cgroup 2>/dev/null)" in
  cgroup2fs | tmpfs) ;;
  *) skip "no cgroup hierarchy at /sys/fs/cgroup for systemd-nspawn (a chroot without it?)" ;;
esac
case ",$(awk '$5 == "/sys/fs/cgroup" { o = $6 } END { print o }' /proc/self/mountinfo)," in
  *,ro,*) skip "/sys/fs/cgroup is mounted read-only: systemd-nspawn cannot make the machine's cgroup" ;;
esac
# The namespaces a booted machine gets (a container without the rights to
# make them cannot start one).
unshare --mount --uts --ipc --net --pid --fork true 2>/dev/null ||
  skip "cannot create mount, UTS, IPC, network and PID namespaces here: systemd-nspawn cannot start a machine"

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

# STATUS= after each cycle: what `systemctl status` shows as "Status:".
status_text() { show bildirim.service StatusText; }
status_set() { status_text | grep -qE '^cycle [0-9]+: [0-9]+ names? listed, [0-9]+ held, [0-9]+ fetched, [0-9]+ published, [0-9]+ failures?, [0-9]+ nodes? known(, cut off from the DHT)?, [0-9.]+ [KMGT]?i?B free, reserve [0-9.]+ [KMGT]?i?B$'; }
if wait_for 60 status_set; then
  pass "systemd shows the daemon's status line: $(status_text)"
else
  fail "no status line from the daemon in StatusText ('$(status_text)')"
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
  printf '%s\n' "$text" | inside sh -c 'cat >/var/tmp/message.txt'
  printed=$(inside /usr/bin/bildirim-ekle -C /var/lib/bildirim /var/tmp/message.txt 2>&1)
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

# --- what the journal keeps ------------------------------------------------
# A steady cycle of 1,000 names, as shipped (LogLevelMax=info) and with a
# drop-in of LogLevelMax=debug that stores every line; then a cycle that
# fetches and publishes, whose every event line must be stored at its
# priority while the roll-call is not.
names=1000
invocation() { show bildirim.service InvocationID; }
# The entries of one run of the service, its own lines only (not systemd's
# about it).
entries() { inside journalctl -q --no-pager -o "$1" _SYSTEMD_INVOCATION_ID="$2"; }
# cycles INVOCATION: one line per complete cycle of the run (from one
# "aranan hash" line to the next): index, entries, export bytes, message
# bytes, distinct names in its roll-call, whether it fetched, published or
# failed anything (or holds a binary field, which this count cannot take),
# seconds to the next cycle's start; then "published N", the announcements
# the run made in all. The measure is the export format, the entry as journald
# serializes it with every field it adds (cursor, timestamps, boot, unit,
# pid, ...): what a reader or a forwarder gets of it. On disk journald stores
# each distinct field value once, so its file grows less (disk_cycle below).
cycles() {
  entries export "$1" | LC_ALL=C awk '
    function moved(m) {
      return m ~ / Mesaj dosyası içerik oluşturulacak\.$/ || m == "içerik doğrulandı-besleme yapılıyor." ||
             m ~ /içerik uyumsuz$/ || m ~ / bulunamadı!$/ || m ~ /^hata: / || m ~ /^err\.\./ || m ~ /^0:/
    }
    $0 == "" {
      if (msg == "aranan hash:torvek-bildirim") { c++; start[c] = ts }
      if (msg == "1:isim besleme") published++
      if (c > 0) {
        n[c]++; bytes[c] += size + 1; text[c] += length(msg)
        if (msg ~ /^bulunan_mesaj_anahtarlar:/ && !((c, msg) in seen)) { seen[c, msg] = 1; listed[c]++ }
        if (moved(msg) || binary) busy[c] = 1
      }
      size = 0; msg = ""; ts = ""; binary = 0
      next
    }
    index($0, "=") == 0 { binary = 1 }
    { size += length($0) + 1 }
    /^MESSAGE=/ { msg = substr($0, 9) }
    /^__REALTIME_TIMESTAMP=/ { ts = substr($0, 22) }
    END {
      for (i = 1; i < c; i++)
        printf "%d %d %d %d %d %d %.2f\n", i, n[i], bytes[i], text[i], listed[i], busy[i], (start[i + 1] - start[i]) / 1e6
      printf "published %d\n", published
    }'
}
# poll SECONDS STEP COMMAND...: runs COMMAND every STEP seconds (a whole
# number) until it succeeds, for SECONDS at most; for commands that read the
# whole journal of a run.
poll() {
  rounds=$(($1 / $2)) step=$2; shift 2
  r=0
  until "$@" >/dev/null 2>&1; do
    r=$((r + 1))
    [ "$r" -ge "$rounds" ] && return 1
    sleep "$step"
  done
}
files_in_store() { inside sh -c 'ls /var/lib/bildirim/mesajlar | wc -l'; }
# steady INVOCATION MIN_CYCLE LISTED PUBLISHED: the last complete cycle of
# the run, when it is past MIN_CYCLE, fetched and published nothing, its
# roll-call has LISTED distinct names, and the run announced PUBLISHED
# messages before it. With LISTED 0 (the roll-call is not stored) the
# PUBLISHED ones stand for it: every name of the store was listed by the
# channel in that cycle, or it would have been published again. Sets $cycle
# to its line of `cycles`.
steady() {
  out=$(cycles "$1")
  cycle=$(echo "$out" | grep -v '^published' | tail -n 1)
  [ -n "$cycle" ] || return 1
  min_cycle=$2 listed=$3 announced=$4
  set -- $cycle
  [ "$1" -gt "$min_cycle" ] && [ "$6" = 0 ] && [ "$5" -eq "$listed" ] &&
    [ "$(echo "$out" | awk '$1 == "published" { print $2 }')" -ge "$announced" ]
}
cycle_count() { cycles "$1" | grep -vc '^published'; }
# report LABEL: prints $cycle's figures and sets per_cycle_bytes, per_cycle_entries.
report() {
  label=$1
  set -- $cycle
  per_cycle_entries=$2 per_cycle_bytes=$3
  awk -v label="$label" -v e="$2" -v b="$3" -v t="$4" -v p="$7" -v pause="$pause" 'BEGIN {
    busy = p - pause; per_day = 86400 / (busy + 50)
    printf "journal - %s, per steady cycle: entries %d, export bytes %d (of message text %d);", label, e, b, t
    printf " cycle %.1f s + %d s pause; at the 50 s pause %.0f cycles a day: %.0f entries, %.1f MB a day\n",
      busy, pause, per_day, e * per_day, b * per_day / 1e6 }'
}

# What the journal file itself grows by in one steady cycle: journald
# appends its objects (entries, entry arrays, field values it has not stored
# yet; a value it has stored, such as a roll-call line of the cycle before,
# is referenced, not stored again) at the file's tail, and the header holds
# the tail object's offset and the number of entries (64-bit little-endian
# at 136 and 152). Read in the pause before a cycle and in the pause after
# it, for the whole system journal (other services' entries count too, and
# show in the entry count).
journal_file() { ls "$root"/var/log/journal/*/system.journal 2>/dev/null | head -n 1; }
header_at() { od -An -tu8 --endian=little -j"$2" -N8 "$1" | tr -d ' '; }
# stored INVOCATION LINE: how many times the run stored LINE.
stored() { inside journalctl -q --no-pager -o cat _SYSTEMD_INVOCATION_ID="$1" "MESSAGE=$2" | wc -l; }
starts() { stored "$1" "aranan hash:torvek-bildirim"; }
stored_after() { [ "$(stored "$1" "$2")" -gt "$3" ]; }
# after_next INVOCATION LINE: once LINE, the last line a cycle stores, is
# stored again, sets `tail_at` and `count` from the header and `cycle_at` to
# the cycle under way.
after_next() {
  seen=$(stored "$1" "$2")
  wait_for 30 stored_after "$1" "$2" "$seen" || return 1
  tail_at=$(header_at "$file" 136) count=$(header_at "$file" 152) cycle_at=$(starts "$1")
}
# disk_cycle INVOCATION LISTED LAST: sets disk_bytes and disk_entries for the
# span from one LAST line (the last a cycle stores: the pause line when the
# roll-call is stored, else the first) to the next, which holds each line of
# a cycle once, when the cycles in it were steady (fetched and published
# nothing, their roll-call LISTED names) and the file was not rotated.
disk_cycle() {
  file=$(journal_file)
  [ -n "$file" ] || { why="no system.journal under /var/log/journal"; return 1; }
  after_next "$1" "$3" || { why="no line '$3' stored within 30 s"; return 1; }
  tail0=$tail_at n0=$count first=$cycle_at
  after_next "$1" "$3" || { why="no second line '$3' stored within 30 s"; return 1; }
  [ "$(journal_file)" = "$file" ] && [ "$tail_at" -gt "$tail0" ] ||
    { why="the journal file was rotated"; return 1; }
  if ! cycles "$1" | awk -v a="$first" -v b="$cycle_at" -v l="$2" '
      $1 >= a && $1 <= b { n++; if ($6 != 0 || $5 != l) bad = 1 } END { exit !(n > 0 && !bad) }'; then
    why="cycles $first to $cycle_at were not all steady: $(cycles "$1" | awk -v a="$first" '$1 >= a' | tr '\n' ';')"
    return 1
  fi
  disk_bytes=$((tail_at - tail0)) disk_entries=$((count - n0))
}
# disk_report LABEL LISTED LAST
disk_report() {
  # Twice at most: the cycles right after a restart can still be publishing.
  if disk_cycle "$run" "$2" "$3" || disk_cycle "$run" "$2" "$3"; then
    set -- "$1" $cycle
    awk -v label="$1" -v d="$disk_bytes" -v e="$disk_entries" -v p="$8" -v pause="$pause" 'BEGIN {
      per_day = 86400 / (p - pause + 50)
      printf "journal - %s, per steady cycle: the journal file grew by %d bytes (entries of all services: %d);", label, d, e
      printf " at the 50 s pause %.1f MB a day\n", d * per_day / 1e6 }'
  else
    echo "journal - $1: no steady cycle measured in the journal file ($why)"
    disk_bytes=""
  fi
}

stamp=$(date +%s%N)
started=$(now)
run=$(invocation)
# The cycle under way may have listed the store before the messages came.
planted_at=$(($(cycle_count "$run") + 1))
# The store holds the messages of the checks above; as many more as make
# $names.
more=$((names - $(files_in_store)))
inside sh -c "mkdir -p /var/tmp/many && i=0 && while [ \$i -lt $more ]; do
  printf 'journal message %d of %s\n' \$i $stamp >/var/tmp/many/\$i; i=\$((i + 1)); done"
inside sh -c 'cd /var/tmp/many && /usr/bin/bildirim-ekle -C /var/lib/bildirim *' >"$work/planted"
added=$(wc -l <"$work/planted")
if [ "$added" -eq "$more" ] && poll 180 2 steady "$run" "$planted_at" 0 "$more"; then
  timing "$more messages added to a steady cycle" "$(since "$started")"
  report "LogLevelMax=info"; info_entries=$per_cycle_entries info_bytes=$per_cycle_bytes
  disk_report "LogLevelMax=info" 0 "aranan hash:torvek-bildirim"; info_disk=$disk_bytes
  pass "a steady cycle of $(files_in_store) names under LogLevelMax=info: $info_entries entries, $info_bytes bytes"
else
  cycles "$run" | tail -n 5
  fail "$more messages ($added added) did not come to a steady cycle of $names names under LogLevelMax=info"
  info_entries=""
fi

# json_lines INVOCATION: "CYCLE<TAB>PRIORITY<TAB>MESSAGE" for each entry of
# the run, from journalctl -o json (CYCLE counts "aranan hash" lines; the
# messages here hold no quote or backslash, so taking the string as it
# stands is enough).
json_lines() {
  entries json "$1" | LC_ALL=C awk '{
    p = ""; m = ""
    if (match($0, /"PRIORITY" *: *"[0-9]"/)) { p = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", p) }
    if (match($0, /"MESSAGE" *: *"[^"]*"/)) {
      m = substr($0, RSTART, RLENGTH); sub(/^"MESSAGE" *: *"/, "", m); sub(/"$/, "", m)
    }
    if (m == "aranan hash:torvek-bildirim") c++
    print c + 0 "\t" p "\t" m }'
}
tab=$(printf '\t')
# cycle_of LINE: the cycle of the run $run that holds LINE, once the cycle
# after it has begun (so that all of it is stored).
cycle_of() {
  lines=$(json_lines "$run")
  of=$(echo "$lines" | awk -F'\t' -v m="$1" '$3 == m { print $1; exit }')
  [ -n "$of" ] && echo "$lines" | awk -F'\t' -v c="$of" '$1 > c { found = 1 } END { exit !found }' &&
    echo "$of"
}
both_seen() { cycle_of "$peer Mesaj dosyası içerik oluşturulacak." >/dev/null && cycle_of "$own" >/dev/null; }

# Every line stored: the drop-in an operator adds for the roll-call.
printf '[Service]\nLogLevelMax=debug\n' >"$root/etc/systemd/system/bildirim.service.d/roll-call.conf"
inside systemctl daemon-reload
inside systemctl restart bildirim.service
started=$(now)
if wait_for 60 active && [ "$(invocation)" != "$run" ] && run=$(invocation) &&
   poll 180 2 steady "$run" 0 "$(files_in_store)" 0; then
  timing "restart to a steady cycle stored whole" "$(since "$started")"
  report "LogLevelMax=debug"; debug_entries=$per_cycle_entries debug_bytes=$per_cycle_bytes
  set -- $cycle
  disk_report "LogLevelMax=debug" "$names" "$pause sn uyuyor...................."
  pass "a steady cycle of $(files_in_store) names under LogLevelMax=debug: $debug_entries entries, $debug_bytes bytes"
  if json_lines "$run" | awk -F'\t' -v c="$1" '$1 == c' |
     grep -qxF "$1${tab}7${tab}bulunan_mesaj_anahtarlar:$(head -n 1 "$work/planted")"; then
    pass "under LogLevelMax=debug the roll-call is stored at 7 (debug)"
  else
    fail "under LogLevelMax=debug the roll-call is not stored at 7"
  fi
  if [ -n "$info_entries" ]; then
    awk -v names="$names" -v ie="$info_entries" -v ib="$info_bytes" -v de="$debug_entries" -v db="$debug_bytes" 'BEGIN {
      printf "journal - a steady cycle of %d names, LogLevelMax=info against debug: entries %.5f (1/%.0f), bytes %.5f (1/%.0f)\n",
        names, ie / de, de / ie, ib / db, db / ib }'
    [ -n "$info_disk" ] && [ -n "$disk_bytes" ] &&
      awk -v i="$info_disk" -v d="$disk_bytes" 'BEGIN {
        printf "journal - the journal file per steady cycle, info against debug: %d against %d bytes, %.5f (1/%.0f)\n",
          i, d, i / d, d / i }'
  fi
else
  cycles "$run" | tail -n 5
  fail "under LogLevelMax=debug no steady cycle of $(files_in_store) names was stored"
fi

# Back to the unit as shipped, as the README tells: remove the drop-in,
# reload, restart.
rm -f "$root/etc/systemd/system/bildirim.service.d/roll-call.conf"
inside systemctl daemon-reload
inside systemctl restart bildirim.service
if wait_for 60 active && [ "$(invocation)" != "$run" ] && run=$(invocation) &&
   [ "$(show bildirim.service LogLevelMax)" = 6 ]; then
  pass "without the drop-in the service runs again with LogLevelMax=info"
else
  fail "without the drop-in the service is not running with LogLevelMax=info ($(show bildirim.service LogLevelMax))"
fi

# A message put by another peer (fetched) and one added to the store
# (published), in one cycle. Both are made a few seconds after a cycle began,
# past its read of the channel; a pair that still falls into two cycles is
# made again, three times at most.
same_cycle=""
attempt=0
while [ -z "$same_cycle" ] && [ "$attempt" -lt 3 ]; do
  attempt=$((attempt + 1))
  peer_text="peer-message-$stamp-$attempt"
  peer=$(printf '%s' "$peer_text" | sha256sum | cut -d' ' -f1)
  own_text="local message $stamp $attempt"
  own=$(printf '%s\n' "$own_text" | sha256sum | cut -d' ' -f1)
  printf '%s\n' "$own_text" | inside sh -c 'cat >/var/tmp/event.txt'
  begun=$(cycle_count "$run")
  newer() { [ "$(cycle_count "$run")" -gt "$begun" ]; }
  poll 60 1 newer || break
  sleep 4
  started=$(now)
  { echo "p torvek-bildirim $peer"
    echo "p $(printf '%s' "$peer" | sha1sum | cut -d' ' -f1) $peer_text"
    sleep 1
    inside /usr/bin/bildirim-ekle -C /var/lib/bildirim /var/tmp/event.txt >"$work/ekle.log" 2>&1
    sleep 2
    echo x; } | inside timeout 20 dhtnode -p 0 -b 127.0.0.1:4222 >"$work/put.log" 2>&1
  if poll 90 1 both_seen; then
    fetched_in=$(cycle_of "$peer Mesaj dosyası içerik oluşturulacak.")
    published_in=$(cycle_of "$own")
    if [ "$fetched_in" = "$published_in" ]; then
      same_cycle=$fetched_in
      timing "put and added to their cycle stored whole" "$(since "$started")"
    else
      echo "attempt $attempt: fetched in cycle $fetched_in, published in cycle $published_in"
    fi
  else
    cat "$work/put.log" "$work/ekle.log"
    json_lines "$run" | tail -n 20
    break
  fi
done
if [ -n "$same_cycle" ]; then
  pass "a cycle fetched a message another peer put and published one added to the store (attempt $attempt)"
  json_lines "$run" | awk -F'\t' -v c="$same_cycle" '$1 == c { print $2 "\t" $3 }' >"$work/event-cycle"
  # Every event line of the cycle, in order, at its priority (info).
  for line in "aranan hash:torvek-bildirim" "$peer Mesaj dosyası içerik oluşturulacak." "$peer_text" "$own" \
      "içerik doğrulandı-besleme yapılıyor." "1:icerik besleme" "<<<<dosya içerik besleme yapıldı>>>>" \
      "1:isim besleme" "<<<<dosya isim besleme yapıldı>>>>"; do
    echo "6$tab$line"
  done >"$work/event-expected"
  if awk 'NR == FNR { want[++n] = $0; next } $0 == want[k + 1] { k++ } END { exit k != n }' \
      "$work/event-expected" "$work/event-cycle"; then
    pass "every event line of that cycle is in the journal, in order, at priority 6 (info)"
  else
    echo "expected:"; cat "$work/event-expected"; echo "stored:"; cat "$work/event-cycle"
    fail "event lines of the fetching and publishing cycle are missing or at another priority"
  fi
  if inside test -f "/var/lib/bildirim/mesajlar/$peer"; then
    pass "the fetched message is in the store"
  else
    fail "the fetched message $peer is not in the store"
  fi
  stored=$(json_lines "$run")
  roll_call=$(echo "$stored" | awk -F'\t' '$3 ~ /^bulunan_mesaj_anahtarlar:/ || $3 ~ / zaten dosya mevcut!$/ || $3 ~ / sn uyuyor\.+$/' | wc -l)
  if [ "$roll_call" -eq 0 ] && echo "$stored" | grep -qxF "0${tab}5${tab}aranan=torvek-bildirim: db9b60ebf4d5d1efdb40e0b7430f3e4a1ad3e536"; then
    pass "under LogLevelMax=info no roll-call or pause line is stored; the start-up line is at 5 (notice)"
  else
    fail "under LogLevelMax=info $roll_call roll-call or pause lines are stored, or the start-up line is not at 5"
  fi
else
  fail "no cycle both fetched and published in $attempt attempts"
fi

# systemctl stop sends SIGTERM: the daemon ends by it, which systemd counts
# a clean stop (an exit status of 143 would leave the unit failed).
started=$(now)
inside systemctl stop bildirim.service
if [ "$(show bildirim.service ActiveState)/$(show bildirim.service Result)" = inactive/success ]; then
  timing "systemctl stop" "$(since "$started")"
  pass "systemctl stop: the daemon ends at SIGTERM, a clean stop (Result=success)"
else
  fail "after systemctl stop: $(show bildirim.service ActiveState), Result=$(show bildirim.service Result)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
