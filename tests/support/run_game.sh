#!/usr/bin/env bash
# Starts the sandbox on a free port, runs a game against it, stops the sandbox.
# Usage: run_game.sh SANDBOX GAME [ARGUMENTS...]; the game gets its arguments, then the
# sandbox's address and a scratch directory.
set -euo pipefail
sandbox=$1
shift
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for attempt in 1 2 3 4 5; do
    port=$(( 20000 + RANDOM % 30000 ))
    "$sandbox" --port "$port" > "$work/sandbox.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        grep -q "listening" "$work/sandbox.log" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    grep -q "listening" "$work/sandbox.log" && break
done
mkdir -p "$work/app"
"$@" "http://127.0.0.1:$port" "$work/app"
