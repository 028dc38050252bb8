"""glibc's malloc kept from handing each layer's memory back to the system.

A layer's arrays are a few MB each. By default glibc maps each such block afresh and unmaps it
when it is freed (above its mmap threshold, which only grows once a mapped block is freed),
and gives the top of its heap back once more than its trim threshold is free there. A command
that annotates layer after layer then faults in every page of every layer anew: on 200 layers
of 257k points, 17 s instead of 10 s, the same peak memory either way. So the command, and
each worker before its first layer, takes blocks up to ``MMAP_BELOW`` from the heap and keeps
up to ``KEEP_FREE`` free at its top: the next layer reuses the last one's pages, and memory
does not grow with the layers done (a layer of 10^7 points and more is mapped, as before).
Elsewhere than glibc nothing changes.
"""

from __future__ import annotations

import ctypes
import platform

__all__ = ["keep_freed_memory"]

MMAP_BELOW = 64 * 2**20
KEEP_FREE = 256 * 2**20
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
_done: list[bool] = []


def keep_freed_memory() -> None:
    """Sets glibc's thresholds once per process (see the module)."""
    if _done:
        return
    _done.append(True)
    if platform.system() != "Linux" or platform.libc_ver()[0] != "glibc":
        return
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt(_M_MMAP_THRESHOLD, MMAP_BELOW)
    mallopt(_M_TRIM_THRESHOLD, KEEP_FREE)
