#!/usr/bin/env bash
# The Debian packages on a fresh Debian 12 root: scripts/check-deb-install.sh
# run there, in a clone of the committed HEAD.
#
#   scripts/check-deb-fresh.sh        (as root; uses ../shared/tools/fresh-machine)
#   CMAKE_BUILD_PARALLEL_LEVEL=3 scripts/check-deb-fresh.sh   (on a shared machine)
set -euo pipefail
cd "$(dirname "$0")/.."
fresh=../shared/tools/fresh-machine
[ -x "$fresh" ] || { echo "check-deb-fresh: no $fresh" >&2; exit 1; }
# The builds' parallelism (CMAKE_BUILD_PARALLEL_LEVEL, empty: the build
# tool's own), which the fresh root's clean environment would drop.
"$fresh" "CMAKE_BUILD_PARALLEL_LEVEL=$(printf %q "${CMAKE_BUILD_PARALLEL_LEVEL:-}") scripts/check-deb-install.sh"
