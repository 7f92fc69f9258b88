#!/bin/sh
# The journal's crash test with 1,000 rounds (CI runs 30): each round kills a tezmar-invoke
# session at a random moment, every tenth also cuts runs.jsonl inside its last line.
# Usage: bench/journal_crash.sh [build dir] (default build/test, a -DTEZMAR_TESTS=ON build)
set -eu
build=${1:-build/test}
TEZMAR_JOURNAL_CRASH_ROUNDS=${ROUNDS:-1000} exec "$build/tests/tezmar_tests" \
  --gtest_filter=JournalInvoke.crash_rounds_keep_the_journal_whole
