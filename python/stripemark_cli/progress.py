"""A progress bar over the layers of a run: tqdm's where it is installed (the ``progress``
extra), and none otherwise. Lines written through it never break the bar."""

from __future__ import annotations

import sys
from typing import IO, Any

__all__ = ["Progress"]


class Progress:
    """Counts finished layers on a tqdm bar on standard error, when ``shown`` and tqdm is
    installed; otherwise only prints the lines it is given. ``total`` counts an input of
    many layers as one until it is opened and :meth:`add` adds the rest."""

    def __init__(self, total: int, shown: bool) -> None:
        self._bar: Any = None
        self._tqdm: Any = None
        if shown:
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self._tqdm = tqdm
            self._bar = tqdm(total=total, unit="layer", file=sys.stderr, leave=False)

    def write(self, line: str, stream: IO[str]) -> None:
        if self._bar is None:
            print(line, file=stream, flush=True)
        else:
            self._tqdm.write(line, file=stream)

    def add(self, steps: int) -> None:
        """Makes the bar ``steps`` longer: the further layers of an input now opened."""
        if self._bar is not None and steps:
            self._bar.total += steps
            self._bar.refresh()

    def update(self) -> None:
        if self._bar is not None:
            self._bar.update(1)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
