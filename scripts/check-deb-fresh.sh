#!/usr/bin/env bash
# The Debian packages on a fresh Debian 12 root: scripts/check-deb-install.sh
# run there, in a clone of the committed HEAD.
#
#   scripts/check-deb-fresh.sh        (as root; uses ../shared/tools/fresh-machine)
set -euo pipefail
cd "$(dirname "$0")/.."
fresh=../shared/tools/fresh-machine
[ -x "$fresh" ] || { echo "check-deb-fresh: no $fresh" >&2; exit 1; }
"$fresh" scripts/check-deb-install.sh
