#!/usr/bin/env bash
# Measures the Host video pipeline for every quality preset on a private Xvfb of the preset's size, once
# on all cores and once pinned to two, and prints one JSON line per run (see `quorvane-media encode`).
# usage: measure-presets.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?usage: measure-presets.sh BUILD_DIR [SECONDS]}
seconds=${2:-8}
root=$(cd "$(dirname "$0")/../.." && pwd)
tool="$build/tools/media/quorvane-media"
out=$(mktemp -d /tmp/quor-measure.XXXXXX)
trap 'rm -rf "$out"' EXIT
for cores in all 0,1; do
  for row in "720p30 1280x720 30" "720p60 1280x720 60" "1080p30 1920x1080 30" "1080p60 1920x1080 60" \
             "2k30 2560x1440 30" "2k60 2560x1440 60"; do
    read -r preset size fps <<<"$row"
    pin=()
    if [ "$cores" != all ]; then pin=(taskset -c "$cores"); fi
    # The display changes twice per frame interval, so the pipeline and not the drawing sets the pace.
    result=$(QUOR_XVFB_SCREEN="${size}x24" "$root/tests/fixtures/xvfb-run.sh" "${pin[@]}" "$tool" encode \
      --preset "$preset" --duration "$seconds" --out "$out/$preset.h264" --animate $((fps * 2)) 2>/dev/null)
    echo "{\"cores\":\"$cores\",\"load\":$(cut -d' ' -f1 /proc/loadavg),\"run\":$result}"
  done
done
