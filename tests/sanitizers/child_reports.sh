#!/usr/bin/env bash
# A fault in a child process, whose exit status its parent ignores, fails the command that
# scripts/sanitized-run ran, and the report names the fault; a clean child passes.
# Usage: child_reports.sh SANITIZED_RUN thread|address PROBE REPORT_ROOT
set -uo pipefail
run="$1"
kind="$2"
probe="$3"
root="$4"
rm -rf "$root"

if [ "$kind" = thread ]; then
  cases=("clean|0|" "race|1|ThreadSanitizer: data race")
else
  cases=("clean|0|" "overflow|1|AddressSanitizer: heap-buffer-overflow" "undefined|1|runtime error: signed integer overflow")
fi

failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r fault fails message <<<"$entry"
  output="$("$run" "$kind" "$root" "$probe" "$fault" 2>&1)"
  rc=$?
  if { [ "$fails" = 1 ] && [ "$rc" -eq 0 ]; } || { [ "$fails" = 0 ] && [ "$rc" -ne 0 ]; }; then
    echo "FAIL $fault: exit status $rc"
    failed=1
  fi
  if [ -n "$message" ] && ! grep -qF "$message" <<<"$output"; then
    echo "FAIL $fault: the output does not name \"$message\""
    failed=1
  fi
  [ "$failed" -eq 0 ] || { echo "$output"; exit 1; }
  echo "ok $fault"
done
rm -rf "$root"
