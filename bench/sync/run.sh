#!/usr/bin/env bash
# Relay benchmark of the host's sync server beside @y/websocket-server and Hocuspocus, in one run,
# each started fresh on loopback. Needs Node 20 and `npm ci` in bench/sync.
#
#   bench/sync/run.sh <path-to-vardel> [run.mjs options, e.g. --rates 5000,30000 --workers 10]
#
# See the head of run.mjs for every option; figures go to bench/sync/results.{json,md}.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vardel=${1:?path to the vardel binary}
shift
[[ -d "$here/node_modules" ]] || (cd "$here" && npm ci --no-audit --no-fund)
exec node "$here/run.mjs" --vardel "$vardel" "$@"
