#!/usr/bin/env bash
# Runs the C# game's exit case RUNS times: a game that returns from Main without disposing
# its device must end with status 0, in time, and without a line of the binding's.
# Usage (under run_game.sh): exit_runs.sh RUNS COMMAND... BASE_URL WORK_DIRECTORY
set -uo pipefail
runs=$1
shift
work=${*: -1}
base=${*: -2:1}
command=("${@:1:$#-2}")
failed=0
for i in $(seq "$runs"); do
    timeout 60 "${command[@]}" "$base" "$work/run-$i" exit > "$work/run-$i.log" 2>&1
    status=$?
    if [ "$status" -ne 0 ] || grep -q "^lomvex:" "$work/run-$i.log"; then
        echo "exit_runs: run $i ended with status $status (124: it hung)" >&2
        grep -v "^PyxSDK\|^url:\|^initParamsString" "$work/run-$i.log" | tail -20 >&2
        failed=$((failed + 1))
    fi
done
echo "exit_runs: $((runs - failed)) of $runs runs ended cleanly"
[ "$failed" -eq 0 ]
