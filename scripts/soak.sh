#!/usr/bin/env bash
# Soak run: scripts/soak.sh [MINUTES] [--bin PATH] [--out DIR] (default 30
# minutes, at most a day). The player runs on loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=30
if [[ $# -gt 0 && $1 != -* ]]; then minutes=$1; shift; fi
exec timeout --kill-after=30 "$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 420 }')" \
    python3 scripts/soak.py "$minutes" "$@"
