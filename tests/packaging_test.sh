#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Guards what `cmake --install` and `cpack -G DEB` produce from a build tree:
# which files are installed where (the README with the documents of docs/),
# that the systemd unit names the installed binary and passes systemd-analyze,
# the manual pages, copyright and changelog, and the .deb's contents, control
# fields, maintainer scripts and what lintian says of it. Nothing is
# installed on this machine.
# Usage: packaging_test.sh BUILD_DIR PROJECT_VERSION
# Exits 0 when no check failed, 1 otherwise, 77 when none could run.
set -u
build=$1
version=$2
unit_name=bildirim.service

passed=0 failed=0 skipped=0
pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "not ok - $1"; }
skip() { skipped=$((skipped + 1)); echo "skip - $1"; }
have() { command -v "$1" >/dev/null 2>&1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/bildirim-packaging.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# The regular files and links under $1, relative to it, sorted.
tree_files() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }

# What every install holds below its prefix (without the unit, whose
# directory depends on the prefix).
prefix_files() {
  printf '%s\n' bin/bildirim bin/bildirim-ekle share/man/man8/bildirim.8.gz \
    share/man/man1/bildirim-ekle.1.gz share/doc/bildirim/README.md share/doc/bildirim/copyright \
    share/doc/bildirim/changelog.gz
  for document in benchmarks internals protocol testing; do
    echo "share/doc/bildirim/docs/$document.md"
  done
  for figure in catch_up cycle layers; do
    echo "share/doc/bildirim/docs/figures/$figure.svg"
  done
}

# check_docs LABEL ROOT PREFIX: the manual pages and the package's copyright
# and changelog as installed under ROOT/PREFIX.
check_docs() {
  label=$1 base=$2/${3#/}
  for page in man8/bildirim.8.gz man1/bildirim-ekle.1.gz; do
    file="$base/share/man/$page"
    if ! gzip -t "$file" 2>/dev/null; then
      fail "$label: $page is not gzip-compressed"
      continue
    fi
    # Compressed without a name or time stamp (gzip -n): bytes 4-7 are zero.
    if [ "$(od -An -tx1 -j3 -N5 "$file" | tr -d ' ')" != "0000000000" ]; then
      fail "$label: $page carries a file name or time stamp"
    fi
    th=$(gzip -dc "$file" | grep '^\.TH ')
    case "$th" in
      *"\"bildirim $version\""*) pass "$label: $page is for version $version" ;;
      *) fail "$label: $page has no 'bildirim $version' in: $th" ;;
    esac
    if have man; then
      # man --warnings reports groff's complaints on standard error.
      if out=$(gzip -dc "$file" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z - 2>&1 >/dev/null) &&
         [ -z "$out" ]; then
        pass "$label: $page formats without warnings"
      else
        fail "$label: $page: $out"
      fi
    fi
  done
  copyright="$base/share/doc/bildirim/copyright"
  if head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
     grep -qx 'License: GPL-3+' "$copyright" && grep -q '/usr/share/common-licenses/GPL-3' "$copyright"; then
    pass "$label: machine-readable copyright, GPL-3+"
  else
    fail "$label: copyright is not a machine-readable GPL-3+ one"
  fi
  top=$(gzip -dc "$base/share/doc/bildirim/changelog.gz" | head -n 1)
  if [ "$top" = "bildirim ($version) unstable; urgency=medium" ]; then
    pass "$label: changelog's latest entry is $version"
  else
    fail "$label: changelog's latest entry is not version $version: $top"
  fi
}

# check_unit LABEL ROOT UNIT_PATH EXEC_PATH: the unit at ROOT/UNIT_PATH names
# EXEC_PATH, and systemd-analyze accepts it with the binary found under ROOT.
check_unit() {
  label=$1 root=$2 unit=$3 exec_path=$4
  exec_lines=$(grep '^ExecStart=' "$root/$unit")
  if [ "$exec_lines" = "ExecStart=$exec_path" ]; then
    pass "$label: unit starts $exec_path"
  else
    fail "$label: unit should start $exec_path, has: $exec_lines"
  fi
  if grep -q '@[A-Z_]*@' "$root/$unit"; then
    fail "$label: unit keeps unsubstituted @VARIABLES@"
  fi
  if ! have systemd-analyze; then
    skip "$label: systemd-analyze verify (systemd-analyze not installed)"
    return
  fi
  # verify wants ExecStart to exist on this machine, so it checks a copy
  # that points at the binary under ROOT. It warns on unknown keys and bad
  # values with status 0, so any output fails the check.
  copy_dir="$work/verify.$passed.$failed"
  mkdir -p "$copy_dir"
  sed "s|^ExecStart=$exec_path\$|ExecStart=$root$exec_path|" "$root/$unit" >"$copy_dir/$unit_name"
  if out=$(systemd-analyze verify "$copy_dir/$unit_name" 2>&1) && [ -z "$out" ]; then
    pass "$label: systemd-analyze verify"
  else
    fail "$label: systemd-analyze verify: $out"
  fi
  # Exposure is reported on a scale of 0-100 (shown as 0.0-10.0); the unit
  # scores 1.5, and losing any major restriction pushes it past 2.0.
  if out=$(systemd-analyze security --offline=yes --threshold=20 "$copy_dir/$unit_name" 2>&1); then
    pass "$label: systemd-analyze security exposure at most 2.0"
  else
    fail "$label: systemd-analyze security exposure above 2.0: $(echo "$out" | tail -n 1)"
  fi
}

# The unit's settings the daemon's confinement depends on; verify accepts a
# unit without any of them.
check_unit_settings() {
  label=$1 unit=$2
  missing=""
  for setting in \
    "After=network-online.target" "Wants=network-online.target" \
    "DynamicUser=yes" "StateDirectory=bildirim" "WorkingDirectory=/var/lib/bildirim" \
    "Type=notify" "NotifyAccess=main" "Restart=on-failure" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" \
    "NoNewPrivileges=yes" "StandardOutput=journal" "LogLevelMax=info" "WantedBy=multi-user.target"; do
    grep -qx "$setting" "$unit" || missing="$missing $setting"
  done
  grep -q '^RestartSec=[1-9]' "$unit" || missing="$missing RestartSec="
  grep -q '^WatchdogSec=[1-9]' "$unit" || missing="$missing WatchdogSec="
  # Besides the state directory nothing may be made writable.
  grep -qE '^(ReadWritePaths|StateDirectory=.* |CacheDirectory|LogsDirectory|RuntimeDirectory)' "$unit" &&
    missing="$missing (no other writable path)"
  if [ -z "$missing" ]; then
    pass "$label: unit settings"
  else
    fail "$label: unit lacks:$missing"
  fi
}

# --- cmake --install, for each prefix: prefix|unit directory|binary -------
if ! have cmake; then
  skip "cmake --install (cmake not installed)"
else
  for case in "/usr|usr/lib/systemd/system|/usr/bin/bildirim" \
              "/opt/bildirim|opt/bildirim/lib/systemd/system|/opt/bildirim/bin/bildirim"; do
    prefix=${case%%|*}; rest=${case#*|}
    unit_dir=${rest%%|*}; exec_path=${rest#*|}
    label="install --prefix $prefix"
    dest="$work/install$(echo "$prefix" | tr / _)"
    if ! out=$(DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" 2>&1); then
      fail "$label: cmake --install failed: $out"
      continue
    fi
    expected=$( (prefix_files | sed "s|^|${prefix#/}/|"; echo "$unit_dir/$unit_name") | sort)
    actual=$(tree_files "$dest")
    if [ "$actual" = "$expected" ]; then
      pass "$label: installs exactly the programs, their pages, the unit and the docs"
    else
      fail "$label: installed files differ; expected:
$expected
got:
$actual"
    fi
    for program in bildirim bildirim-ekle; do
      if [ -x "$dest$prefix/bin/$program" ] && cmp -s "$dest$prefix/bin/$program" "$build/$program"; then
        pass "$label: installs the $program built in the tree"
      else
        fail "$label: $prefix/bin/$program is not the executable $build/$program"
      fi
    done
    [ "$actual" = "$expected" ] && check_docs "$label" "$dest" "$prefix"
    [ -f "$dest/$unit_dir/$unit_name" ] && check_unit "$label" "$dest" "$unit_dir/$unit_name" "$exec_path"
  done
  [ -f "$work/install_usr/usr/lib/systemd/system/$unit_name" ] &&
    check_unit_settings "install --prefix /usr" "$work/install_usr/usr/lib/systemd/system/$unit_name"
fi

# --- cpack -G DEB ----------------------------------------------------------
if ! have cpack || ! have dpkg-deb || ! have dpkg; then
  skip "cpack -G DEB (cpack or dpkg-deb not installed)"
elif ! out=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" 2>&1); then
  fail "cpack -G DEB failed: $out"
else
  arch=$(dpkg --print-architecture)
  deb="$work/pkg/bildirim_${version}_${arch}.deb"
  if [ ! -f "$deb" ]; then
    fail "cpack made no $(basename "$deb"); it made: $(ls "$work/pkg")"
  else
    pass "cpack makes $(basename "$deb")"

    for field in "Package|bildirim" "Version|$version" "Architecture|$arch" "Section|net"; do
      name=${field%%|*} want=${field#*|}
      got=$(dpkg-deb -f "$deb" "$name")
      if [ "$got" = "$want" ]; then pass "deb $name: $got"; else fail "deb $name is '$got', not '$want'"; fi
    done
    maintainer=$(dpkg-deb -f "$deb" Maintainer)
    if echo "$maintainer" | grep -qE '^[^<]+ <[^@>]+@[^>]+>$'; then
      pass "deb Maintainer: $maintainer"
    else
      fail "deb Maintainer is not 'Name <address>': '$maintainer'"
    fi
    description=$(dpkg-deb -f "$deb" Description)
    if [ "$(echo "$description" | wc -l)" -ge 2 ] && [ -n "$(echo "$description" | head -n 1)" ]; then
      pass "deb Description has a summary and a long description"
    else
      fail "deb Description: '$description'"
    fi

    # Depends without version constraints, one package a line.
    depends=$(dpkg-deb -f "$deb" Depends)
    dep_names=$(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g; /^$/d')
    missing=""
    for dep in libopendht2 libsystemd0 coreutils sed; do
      echo "$dep_names" | grep -qx "$dep" || missing="$missing $dep"
    done
    if [ -z "$missing" ]; then
      pass "deb Depends: $depends"
    else
      fail "deb Depends lacks$missing: $depends"
    fi

    recommends=$(dpkg-deb -f "$deb" Recommends)
    if echo "$recommends" | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' | grep -qx libnss-systemd; then
      pass "deb Recommends: $recommends"
    else
      fail "deb Recommends lacks libnss-systemd: '$recommends'"
    fi

    # Contents: the installed files and the directories leading to them.
    files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
    expected=$( (prefix_files | sed 's|^|./usr/|'; echo "./usr/lib/systemd/system/$unit_name") | sort)
    if [ "$files" = "$expected" ]; then
      pass "deb contents: $(echo "$files" | tr "\n" " ")"
    else
      fail "deb contents differ; expected:
$expected
got:
$files"
    fi

    root="$work/deb-root"
    if dpkg-deb -x "$deb" "$root" && [ -x "$root/usr/bin/bildirim" ] && [ -x "$root/usr/bin/bildirim-ekle" ]; then
      pass "deb's /usr/bin/bildirim and /usr/bin/bildirim-ekle are executable"
      check_unit "deb" "$root" "usr/lib/systemd/system/$unit_name" /usr/bin/bildirim
      check_docs "deb" "$root" /usr
    else
      fail "deb lacks an executable /usr/bin/bildirim or /usr/bin/bildirim-ekle"
    fi

    control="$work/deb-control"
    dpkg-deb -e "$deb" "$control"
    for script in postinst prerm postrm; do
      if [ -x "$control/$script" ] && sh -n "$control/$script"; then
        pass "deb $script is an executable, well-formed shell script"
      else
        fail "deb $script is missing, not executable or not valid sh"
      fi
    done

    # Errors only: warnings and the informational tags (hardening flags, an
    # init.d script) are not failures. It refuses nothing for running as
    # root, but says so on standard error.
    if ! have lintian; then
      skip "lintian (lintian not installed)"
    else
      tags=$(lintian --fail-on none --tag-display-limit 0 "$deb" 2>/dev/null)
      errors=$(echo "$tags" | grep '^E: ')
      if [ -z "$errors" ]; then
        pass "lintian reports no error${tags:+ (other tags: $(echo "$tags" | cut -d' ' -f3 | sort -u | tr '\n' ' '))}"
      else
        fail "lintian reports errors:
$errors"
      fi
    fi
  fi
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -ne 0 ] && exit 1
[ "$passed" -eq 0 ] && exit 77
exit 0
