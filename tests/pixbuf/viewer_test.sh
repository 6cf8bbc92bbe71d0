#!/usr/bin/env bash
# A real viewer: Eye of GNOME opens an SGI test card under Xvfb with our
# loader and MIME type registered, and the card's pixels must appear on the
# screen. Exit 77 (skipped) only where xvfb-run, eog or xwd is missing.
#   viewer_test.sh SGITOOL MODULE_FILE DATA_DIR WORK_DIR
set -euo pipefail
sgitool=$1 module_file=$2 data_dir=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
for program in xvfb-run eog xwd; do
  command -v "$program" >/dev/null || { echo "viewer_test: $program is missing"; exit 77; }
done
rm -rf "$work" && mkdir -p "$work/home"
/usr/bin/python3 "$here/viewer_check.py" card "$work/card.pam"
"$sgitool" convert --rle "$work/card.pam" "$work/card.sgi"

# A private session: our registration, an empty home, no user settings.
export GDK_PIXBUF_MODULE_FILE=$module_file XDG_DATA_DIRS=$data_dir:/usr/local/share:/usr/share
export HOME=$work/home XDG_DATA_HOME=$work/home/share XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

cat >"$work/session.sh" <<SESSION
#!/usr/bin/env bash
eog "$work/card.sgi" >"$work/eog.log" 2>&1 &
viewer=\$!
# Screenshots until the card shows, for at most 30 s.
for attempt in \$(seq 60); do
  sleep 0.5
  xwd -root -silent >"$work/screen.xwd" || continue
  if /usr/bin/python3 "$here/viewer_check.py" find "$work/screen.xwd"; then
    kill \$viewer; exit 0
  fi
  kill -0 \$viewer 2>/dev/null || { echo "viewer_test: eog ended"; cat "$work/eog.log"; exit 1; }
done
kill \$viewer; cat "$work/eog.log"; exit 1
SESSION
chmod +x "$work/session.sh"
timeout 90 xvfb-run -a -s "-screen 0 800x600x24" "$work/session.sh"
