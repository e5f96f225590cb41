#!/usr/bin/env bash
# scripts/ctest-failures.sh BUILD_DIR LEG
# After a ctest run that failed: names the leg, then prints each failed
# test's own output, whole, from ctest's log (Testing/Temporary/LastTest.log),
# so that a failure in CI explains itself below the long list of results.
set -uo pipefail
build=$1
leg=$2
log=$build/Testing/Temporary/LastTest.log
failed=$build/Testing/Temporary/LastTestsFailed.log
echo "== FAILED: the $leg leg ($build)"
# A full disk fails tests in ways that do not say so (Wine ends with status
# 53 and no output), and leaves ctest without its log.
echo "   free space: $(df -h --output=avail "$build" | tail -1 | tr -d ' ') in the build folder," \
  "$(df -h --output=avail "${TMPDIR:-/tmp}" | tail -1 | tr -d ' ') in ${TMPDIR:-/tmp}"
[ -f "$failed" ] || { echo "   (no list of failed tests: ctest itself failed)"; exit 0; }
[ -f "$log" ] || { echo "   (ctest wrote no log; the failed tests:)"; sed 's/^/   /' "$failed"; exit 0; }
while IFS= read -r line; do
  name=${line#*:}
  echo "---- $name ($leg)"
  awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && substr($0, index($0, "Test: ") + 6) == name { on = 1 }
    on { print }
    on && index($0, "\"" name "\" end time:") == 1 { on = 0 }
  ' "$log"
done <"$failed"
