#!/usr/bin/env bash
# Blinks digital output 1 and prints the inputs with the tavik command: the shell example.
#
#     bash examples/blink.sh [CARD]
#
# Each tavik run starts the card's I/O server afresh, and a new server begins with every output
# at 0; the commands of one run share one server, so the blinking happens in one run.
set -euo pipefail
card=${1:-0}
tavik -c "$card" open >/dev/null || exit 1
tavik -c "$card" \
    set-digital 1 sleep 200 clear-digital 1 sleep 200 \
    set-digital 1 sleep 200 clear-digital 1 sleep 200 \
    write-digital 0x81 output-all-analog 64 192
echo "inputs 1-5 as a value: $(tavik -c "$card" read-digital)"
echo "analog inputs: $(tavik -c "$card" read-all-analog)"
counter1=$(tavik -c "$card" --json read-counter 1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["value"])')
echo "counter 1: $counter1"
tavik -c "$card" set-debounce 1 100 reset-counter 1
