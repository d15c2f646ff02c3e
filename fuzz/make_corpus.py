#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora (fuzz/corpus/library, fuzz/corpus/server).

Each seed is a readable scenario in the fuzzers' input encoding (fuzz_input.h): the fuzzers
start from these and mutate them. Run again after changing the encoding."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def small(v):  # tag 0: one signed byte
    return bytes([0, v & 0xFF])


def word(v):  # tag 2: four bytes, little-endian
    return bytes([2]) + struct.pack("<i", v)


# Library fuzzer: exported call index = ordinal - 1, then two arguments.
EXPORTS = dict(SetCounterDebounceTime=0, ResetCounter=1, ReadCounter=2, ReadAll=3, ReadAllDigital=4,
               ReadDigitalChannel=5, SetAllDigital=6, SetDigitalChannel=7, ClearAllDigital=8,
               ClearDigitalChannel=9, WriteAllDigital=10, SetAllAnalog=11, SetAnalogChannel=12,
               ClearAllAnalog=13, ClearAnalogChannel=14, OutputAllAnalog=15, OutputAnalogChannel=16,
               ReadAllAnalog=17, ReadAnalogChannel=18, CloseDevice=19, OpenDevice=20)
SET_INPUTS, SET_ANALOG_INPUT, SET_COUNTER, READ_FAILS, WRITE_FAILS, READ_TIMES_OUT = range(21, 27)


def call(name, a=0, b=0):
    enc = lambda v: small(v) if -128 <= v <= 127 else word(v)
    return bytes([EXPORTS[name]]) + enc(a) + enc(b)


def board(op, card, x, y=0):
    return bytes([op, card, x & 0xFF, y & 0xFF])


library_seeds = {
    # The worked example of the output report: each call reaches the board as one report.
    "report_example": call("OpenDevice", 0) + call("WriteAllDigital", 129) + call("SetDigitalChannel", 2)
    + call("OutputAnalogChannel", 2, 200) + call("SetCounterDebounceTime", 2, 1000)
    + call("ResetCounter", 1) + call("ClearDigitalChannel", 1) + call("ReadAll"),
    "four_cards": b"".join(call("OpenDevice", c) + call("WriteAllDigital", 1 << c) + call("ReadAll")
                           for c in range(4)) + call("CloseDevice") + call("OpenDevice", 7)
    + call("ReadAll") + call("OpenDevice", -1) + call("CloseDevice"),
    "reads": call("OpenDevice", 0) + board(SET_INPUTS, 0, 0xF1) + board(SET_ANALOG_INPUT, 0, 77, 0)
    + board(SET_ANALOG_INPUT, 0, 200, 1) + board(SET_COUNTER, 0, 0x34, 0x12)
    + call("ReadAllDigital") + b"".join(call("ReadDigitalChannel", c) for c in (0, 1, 3, 5, 6, 33))
    + b"".join(call("ReadAnalogChannel", c) for c in (-12, -11, 0, 1, 2, 3, 7, 8, 13, 14))
    + call("ReadAllAnalog", 0, 1) + call("ReadCounter", 0) + call("ReadCounter", 3) + call("ReadAll"),
    "odd_arguments": call("OpenDevice", 0) + call("WriteAllDigital", 261) + call("WriteAllDigital", -1)
    + call("SetDigitalChannel", 9) + call("ClearDigitalChannel", 9) + call("ClearDigitalChannel", 32)
    + call("SetDigitalChannel", 0) + call("OutputAllAnalog", -1, 256) + call("OutputAnalogChannel", 0, 300)
    + call("OutputAnalogChannel", 7, 5) + call("SetAnalogChannel", 2) + call("ClearAnalogChannel", -5)
    + call("SetAllAnalog") + call("ClearAllAnalog") + call("SetAllDigital") + call("ClearAllDigital")
    + b"".join(call("SetCounterDebounceTime", 1, t) for t in (0, -5, 1, 6346, 6347, 7400, 7401, 2**31 - 1))
    + call("ResetCounter", 0) + call("ResetCounter", 9),
    "faults": call("OpenDevice", 1) + board(WRITE_FAILS, 1, 1) + call("WriteAllDigital", 0x55)
    + board(WRITE_FAILS, 1, 0) + call("SetDigitalChannel", 8) + board(SET_INPUTS, 1, 0x10)
    + board(READ_FAILS, 1, 1) + call("ReadAllDigital") + board(READ_FAILS, 1, 0) + call("ReadAllDigital")
    + board(READ_TIMES_OUT, 1, 1) + call("ReadAll") + board(READ_TIMES_OUT, 1, 0) + call("ReadAll"),
    "no_server": call("WriteAllDigital", 5) + call("ReadAll") + call("ReadCounter", 1) + call("CloseDevice")
    + call("ReadAllDigital") + call("OpenDevice", 2) + call("CloseDevice") + call("SetAllDigital")
    + call("ReadAllAnalog", 0, 0),
}

# Server fuzzer (server_fuzzer.cpp): a start byte, devices, then operations.
TICK, POST, MEDDLE, PLUG, ARM, CHANGE = 0, 3, 4, 5, 6, 7
PREPARED = 1            # start byte: LibraryMark = PrepareValue
BOARD = bytes([0, 0])   # a matching, openable board, input report of 9 bytes
OK = 0                  # transfer outcome byte: succeeds


def post(code, p1=0, p2=0):
    return bytes([POST]) + small(p1) + small(p2) + small(code)


def read_tick(report):  # a tick that reads: outcome, shape (as declared), the report's bytes
    return bytes([TICK, OK, 0]) + bytes(report)


server_seeds = {
    "exchange": bytes([PREPARED, 1]) + BOARD + bytes([TICK])
    + post(1, 0x81) + bytes([TICK, OK]) + post(2, 2) + bytes([TICK, OK])
    + post(4, 2, 200) + bytes([TICK, OK]) + post(8, 2, 50) + bytes([TICK, OK])
    + post(7, 1) + bytes([TICK, OK]) + post(3, 0xFE) + bytes([TICK, OK])
    + post(6) + read_tick([0, 0xF1, 1, 10, 20, 0x34, 0x12, 5, 6]) + post(10) + bytes([TICK]),
    "refused": bytes([0]) + struct.pack("<i", 0) + bytes([0, TICK]),
    "claimed_by_another": bytes([PREPARED | 4, 0, TICK]),
    "code_before_claim": bytes([PREPARED | 16]) + small(0x0F) + small(0) + small(1) + bytes([1]) + BOARD
    + bytes([TICK, OK]),
    "unknown_codes": bytes([PREPARED, 0, TICK]) + post(9) + bytes([TICK]) + post(11) + bytes([TICK])
    + bytes([POST]) + small(0) + small(0) + word(1000) + bytes([TICK]) + post(-1) + bytes([TICK]),
    "prepared_again": bytes([PREPARED, 1]) + BOARD + bytes([TICK]) + post(1, 3) + bytes([TICK, OK])
    + bytes([MEDDLE, 0]) + post(1, 0x0C) + bytes([TICK]),
    "claimed_again": bytes([PREPARED, 1]) + BOARD + bytes([TICK, MEDDLE, 1]) + post(6) + bytes([TICK]),
    "prepared_during_transfer": bytes([PREPARED, 1]) + BOARD + bytes([TICK, ARM, 1]) + small(6) + small(0)
    + small(0) + post(1, 0x11) + bytes([TICK, OK, TICK]),
    "posted_during_transfer": bytes([PREPARED, 1]) + BOARD + bytes([TICK, ARM, 0]) + small(5) + small(1)
    + small(2) + post(6) + read_tick([0, 1, 1, 2, 3, 4, 5, 6, 7]) + bytes([TICK, OK]),
    "long_report": bytes([PREPARED, 1, 0, 255, TICK]) + post(6) + bytes([TICK, OK, 2, 200])
    + bytes(range(65)),
    "short_report": bytes([PREPARED, 1]) + BOARD + bytes([TICK]) + post(6) + bytes([TICK, OK, 1, 4, 0, 9, 9, 9])
    + post(6) + bytes([TICK, 5]),
    "replug": bytes([PREPARED, 1]) + BOARD + bytes([TICK, PLUG, 0x80, CHANGE]) + post(1, 0xFF)
    + bytes([TICK, PLUG, 0, 0, CHANGE]) + post(5, 1, 2) + bytes([TICK, OK, ARM, 3]) + small(0) * 3
    + post(6) + bytes([TICK, CHANGE]),
}


def write(folder, seeds):
    os.makedirs(os.path.join(HERE, "corpus", folder), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(HERE, "corpus", folder, name), "wb") as f:
            f.write(data)


write("library", library_seeds)
write("server", server_seeds)
