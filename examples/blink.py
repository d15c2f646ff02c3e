#!/usr/bin/env python3
"""Blinks digital output 1 of a board and prints its inputs: the Python example.

    python3 examples/blink.py [CARD]

Without hardware, plug a virtual board first (tavik-sim plug 0). The package is found when it
is installed, or with PYTHONPATH=python from the source tree; the library beside the package,
through TAVIKD_LIBRARY, or on the system's library path.
"""

import sys
import time

import tavik


def main():
    card = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    try:
        board = tavik.Board(card).open()
    except tavik.OpenError as error:
        sys.exit(f"blink: {error}")
    with board:
        print(f"card {card} open; the board reports card {board.reported_card}")
        for _ in range(5):
            board.set_digital(1, True)
            time.sleep(0.2)
            board.set_digital(1, False)
            time.sleep(0.2)
        board.analog_outputs = (64, 192)
        board.debounce_ms = 100
        inputs = board.read_all()
        print("digital inputs 1-5:", [bool(inputs.digital_inputs >> i & 1) for i in range(5)])
        print("analog inputs:", inputs.analog_inputs, "counters:", inputs.counters)
        board.reset_counter(1)
        print("outputs now:", hex(board.digital_outputs), board.analog_outputs)


if __name__ == "__main__":
    main()
