#!/usr/bin/env bash
# A Qt program shows an SGI test card (8 or 16 bits) in a window under Xvfb,
# read through the plug-in; a screenshot of the X screen taken with
# ImageMagick's import must hold the card's pixels. Exit 77 (skipped) only
# where xvfb-run or import is missing.
#   viewer_test.sh VIEWER BITS WORK_DIR
set -euo pipefail
viewer=$1 bits=$2 work=$3
for program in xvfb-run import; do
  command -v "$program" >/dev/null || { echo "viewer_test: $program is missing"; exit 77; }
done
rm -rf "$work" && mkdir -p "$work"
"$viewer" card "$bits" "$work/card.sgi"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

cat >"$work/session.sh" <<SESSION
#!/usr/bin/env bash
"$viewer" show "$work/card.sgi" >"$work/viewer.out" 2>"$work/viewer.log" &
pid=\$!
for attempt in \$(seq 100); do
  grep -q shown "$work/viewer.out" && break
  kill -0 \$pid 2>/dev/null || { echo "viewer_test: the viewer ended"; cat "$work/viewer.log"; exit 1; }
  sleep 0.2
done
import -window root "$work/screen.png"
kill \$pid
"$viewer" check "$work/screen.png" "$work/card.sgi"
SESSION
chmod +x "$work/session.sh"
timeout 90 xvfb-run -a -s "-screen 0 320x240x24" "$work/session.sh"
