#!/usr/bin/env bash
# Starts the built program from its install layout. Without a display it starts a virtual one
# (Xvfb) and says so, so that the command also works on a headless machine.
set -euo pipefail
app_dir=$1; shift
exe="$app_dir/zentu-desktop"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display found: starting the program under a virtual display (xvfb-run)" >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$exe" "$@"
fi
exec "$exe" "$@"
