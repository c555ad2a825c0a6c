#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what the tests need, builds everything and runs the whole suite;
# exits non-zero on any failure. With CI=true (or --sanitize) the suite runs a
# second time under AddressSanitizer and UndefinedBehaviorSanitizer.
# The tests that run daemons need root: each test process makes its own
# private network namespace, so nothing leaves the machine's loopback.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
sanitize=false
[ "${CI:-}" = "true" ] && sanitize=true
[ "${1:-}" = "--sanitize" ] && sanitize=true

"$top/tools/install-deps.sh" test
jobs=$(nproc)

run_suite() {
  build="$1"; shift
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$jobs"
}

run_suite "$top/build/test"
if $sanitize; then
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "$top/build/sanitize" -DBILDIRIM_SANITIZE=ON -DBILDIRIM_BENCHMARKS=OFF
fi
echo "bildirim: all tests passed"
