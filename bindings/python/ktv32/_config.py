"""The library-wide settings: configure()."""
from __future__ import annotations

import os
from typing import Optional

from . import capi
from ._types import PathArg

# Library-wide settings the loop needs to know; configure() keeps them. The
# dict is changed in place and never rebound, as the loop holds it by import.
# "retries" is None until this package has set the per-packet limit.
_settings = {"time_unit_ms": 1000, "retries": None}

# A packet goes out up to 10 times, as lrzsz does: on a noisy line the library's
# own default of 4 loses a file where the protocol could have saved it.
DEFAULT_RETRIES = 10


def _put(code: int, value: int) -> int:
    rc = capi.ktSetParameter(0, code, int(value))
    if rc < 0 and code != capi.ParPadChar:
        raise ValueError(f"{capi.Param(code).name} = {value} refused: {capi.result_text(rc)} ({rc})")
    return rc


def apply_defaults() -> None:
    """The package's own defaults, once, before its first transfer. The loop
    sleeps on the lines itself, so the library's yield after each step only
    costs."""
    if _settings["retries"] is None:
        _settings["retries"] = _put(capi.ParRetryLimit, DEFAULT_RETRIES)
        _put(capi.ParStepYield, 0)


def configure(
    *,
    time_unit_ms: Optional[int] = None,
    start_timeout: Optional[int] = None,
    pad_char: Optional[int] = None,
    wait_factor: Optional[int] = None,
    debug: Optional[int] = None,
    log_file: Optional[PathArg] = None,
    retries: Optional[int] = None,
) -> None:
    """Change library-wide settings (they apply to every port).

    Args:
        time_unit_ms: milliseconds in the library's time unit, the base of its
            waits (default 1000).
        start_timeout: seconds a sender waits for the receiver to start
            (default 60).
        pad_char: fill byte of a last XMODEM packet (default 0x1A).
        wait_factor: time units of the library's waits, 1..10 (default 2).
        debug: message detail, 0..3; the messages go to the "ktv32" logger at
            DEBUG level.
        log_file: create the library's diagnostic log there.
        retries: the most times one packet goes out, 1..255 (default 10 in this
            package; the library's own is 4). 'G' modes never send again.
    """
    put = _put

    if time_unit_ms is not None:
        if time_unit_ms < 1:
            raise ValueError("time_unit_ms must be 1 or more")
        _settings["time_unit_ms"] = put(capi.ParTimeUnit, time_unit_ms)
    if start_timeout is not None:
        if start_timeout < 1:
            raise ValueError("start_timeout must be 1 or more seconds")
        put(capi.ParStartTimeout, start_timeout)
    if pad_char is not None:
        put(capi.ParPadChar, int(pad_char) & 0xFF)
    if wait_factor is not None:
        put(capi.ParWaitFactor, wait_factor)
    if retries is not None:
        _settings["retries"] = put(capi.ParRetryLimit, retries)
    if debug is not None:
        capi.ktDebug(int(debug))
    if log_file is not None:
        if capi.ktSetString(0, capi.StrLogFile, log_file) <= 0:
            raise OSError(f"ktv32: cannot create the log file {os.fspath(log_file)}")
