"""Per-call cost of kestrun_io against bare ctypes and the C call.

    python_bench.py C_RESULTS_JSON

Run by bench/python/run, on the null driver. Each case is timed in batches,
the cases interleaved batch by batch so that a slow moment of the machine
falls on all of them alike; medians of the batches are reported, in
nanoseconds, with what the binding adds over the C call (target: under
5 us) and the ratios.
"""

from __future__ import annotations

import ctypes
import json
import os
import statistics
import sys
import time
from typing import Callable, Dict, List

import kestrun_io
from kestrun_io import _board
from kestrun_io._vocabulary import BoardStateStruct

BATCH = 20000
ROUNDS = 15


def per_call_ns(call: Callable[[], object]) -> float:
    start = time.perf_counter_ns()
    for _ in range(BATCH):
        call()
    return (time.perf_counter_ns() - start) / BATCH


def main() -> int:
    c_runs = {
        b["run_name"]: float(b["real_time"])
        for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"
    }
    board = kestrun_io.Board()
    board.open()
    raw = ctypes.CDLL(os.environ["KESTRUN_IO_LIBRARY"])
    raw.GPIO_ReadGPI_1.restype = ctypes.c_int
    raw.GPIO_SetGPO_1.restype = ctypes.c_int
    raw.GPIO_SetGPO_1.argtypes = [ctypes.c_int]
    raw.Board_Read_State.restype = ctypes.c_int
    state = BoardStateStruct()
    state.size = ctypes.sizeof(state)
    state_ref = ctypes.byref(state)

    def binding_set() -> None:
        board.gpo[1] = True

    # A state the binding has not decoded before (the board changed since
    # the last read): what a poller pays once per change.
    def binding_new_state() -> object:
        _board._DECODED[0].clear()
        return board.read_state()

    cases: Dict[str, Callable[[], object]] = {
        "ReadGPI1 ctypes": raw.GPIO_ReadGPI_1,
        "ReadGPI1 binding": lambda: board.gpi[1],
        "SetGPO1 ctypes": lambda: raw.GPIO_SetGPO_1(1),
        "SetGPO1 binding": binding_set,
        "ReadState ctypes": lambda: raw.Board_Read_State(state_ref, 0),
        "ReadState binding": board.read_state,
        "NewState ctypes": lambda: raw.Board_Read_State(state_ref, 0),
        "NewState binding": binding_new_state,
    }
    times: Dict[str, List[float]] = {name: [] for name in cases}
    for _ in range(ROUNDS):
        for name, call in cases.items():
            times[name].append(per_call_ns(call))
    board.close()
    median = {name: statistics.median(t) for name, t in times.items()}

    print(f"{'call':<11}{'C':>9}{'ctypes':>9}{'binding':>9}{'adds':>9}{'binding/ctypes':>16}{'binding/C':>11}"
          "   (ns per call, medians; adds = binding - C, target < 5000 ns)")
    for op, c_name in (("ReadGPI1", "ReadGPI1_Library"), ("SetGPO1", "SetGPO1_Library"), ("ReadState", None),
                       ("NewState", None)):
        bare, bound = median[f"{op} ctypes"], median[f"{op} binding"]
        # No C figure of the state read: bare ctypes is its floor here.
        c = c_runs.get(c_name) if c_name else None
        c_text = f"{c:>9.0f}" if c is not None else f"{'-':>9}"
        adds = f"{bound - c:>9.0f}" if c is not None else f"{bound - bare:>9.0f}"
        ratio_c = f"{bound / c:>10.1f}x" if c is not None else f"{'-':>11}"
        print(f"{op:<11}{c_text}{bare:>9.0f}{bound:>9.0f}{adds}{bound / bare:>15.1f}x{ratio_c}")
    print("(ReadState, NewState: no C benchmark; 'adds' is over bare ctypes. NewState: a state not decoded before)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
