#!/usr/bin/env bash
# Checks an executable of this build for Debian's hardening with readelf:
#   check_hardening.sh EXECUTABLE FORTIFIED OBJECT...
# EXECUTABLE must import __stack_chk_fail, be PIE, and have a read-only relocation segment with
# immediate binding; FORTIFIED (the executable itself) must import checked libc calls, or is "-" in
# a build without _FORTIFY_SOURCE (check_release_build.cmake checks what a release build gets);
# each OBJECT, or each member of an archive, must carry the CET mark.
set -uo pipefail
executable=$1
fortified=$2
shift 2
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

symbols=$(readelf --wide --syms "$executable") || exit 1
dynamic=$(readelf --wide --dynamic "$executable") || exit 1
headers=$(readelf --wide --file-header --program-headers "$executable") || exit 1

grep -q ' UND __stack_chk_fail' <<<"$symbols" && pass "stack protector" ||
  fail "$executable imports no __stack_chk_fail (no -fstack-protector-strong)"
grep -q 'Type: *DYN' <<<"$headers" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic" && pass "PIE" ||
  fail "$executable is not a position-independent executable"
grep -q 'GNU_RELRO' <<<"$headers" && pass "RELRO" || fail "$executable has no GNU_RELRO segment (-z relro)"
grep -q '(FLAGS) .*BIND_NOW' <<<"$dynamic" && grep -q 'FLAGS_1.* NOW' <<<"$dynamic" && pass "BIND_NOW" ||
  fail "$executable binds lazily (no -z now)"

if [ "$fortified" != - ]; then
  checked=$(readelf --wide --syms "$fortified" | grep -oE ' UND __[a-z_]+_chk\b' | sed 's/^ UND //' | sort -u | tr '\n' ' ')
  [ -n "$checked" ] && pass "fortified calls in $(basename "$fortified"): $checked" ||
    fail "$fortified imports no __*_chk call (no -D_FORTIFY_SOURCE)"
fi

for object in "$@"; do
  # readelf names each member of an archive in a "File:" line before its notes.
  unmarked=$(readelf --wide --notes "$object" | awk -v whole="$object" '
    /^File: / { if (name != "" && !marked) print name; name = $2; marked = 0; next }
    /x86 feature: .*IBT.*SHSTK/ { marked = 1 }
    END { if (name == "") name = whole; if (!marked) print name }' | tr '\n' ' ')
  [ -z "$unmarked" ] && pass "CET mark on $(basename "$object")" ||
    fail "no IBT/SHSTK mark (-fcf-protection) on: $unmarked"
done

if ((failures)); then
  echo "$failures hardening check(s) failed"
  exit 1
fi
echo "all hardening checks passed"
