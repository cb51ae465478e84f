"""Modes and mode sets: the results of a solve, with their fields and diagnostics."""

from tessaline.modes.mode_set import Mode, ModeSet, RawSolution, decode_result, replaced

__all__ = ["Mode", "ModeSet", "RawSolution", "decode_result", "replaced"]
