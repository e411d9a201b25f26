#!/usr/bin/env bash
# The TWAIN Working Group's sample source under wine's own source manager:
# integration.test_dsm_scans_win32's sample case, in a wine prefix of its
# own, where the sample stands in for wine's camera source (gphoto2.ds, the
# other name wine's manager loads). Skipped (77) unless
# ORVAN_TWAIN_SAMPLE_DS32 names the sample; only then is the prefix made.
# sample_source_run.sh <test program .exe> <wine prefix>
set -euo pipefail
exe=$1
export WINEPREFIX=$2
if [ -z "${ORVAN_TWAIN_SAMPLE_DS32:-}" ]; then
  echo "SKIPPED: ORVAN_TWAIN_SAMPLE_DS32 does not name the TWAIN Working Group's sample source"
  exit 77
fi
mkdir -p "$WINEPREFIX"
[ -f "$WINEPREFIX/system.reg" ] || WINEARCH=win32 wineboot -i >/dev/null 2>&1 || true
wineserver -p >/dev/null 2>&1 || true
# The prefix's services start detached from the test's output.
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
ORVAN_TEST_DSM=sample exec wine "$exe" --gtest_filter='*WorkingGroupsSampleSource*'
