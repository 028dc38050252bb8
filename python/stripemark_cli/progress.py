"""A progress bar over the inputs: tqdm's where it is installed (the ``progress`` extra), and
none otherwise. Lines written through it never break the bar."""

from __future__ import annotations

import sys
from typing import IO, Any

__all__ = ["Progress"]


class Progress:
    """Counts finished inputs on a tqdm bar on standard error, when ``shown`` and tqdm is
    installed; otherwise only prints the lines it is given."""

    def __init__(self, total: int, shown: bool) -> None:
        self._bar: Any = None
        self._tqdm: Any = None
        if shown:
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self._tqdm = tqdm
            self._bar = tqdm(total=total, unit="file", file=sys.stderr, leave=False)

    def write(self, line: str, stream: IO[str]) -> None:
        if self._bar is None:
            print(line, file=stream, flush=True)
        else:
            self._tqdm.write(line, file=stream)

    def update(self) -> None:
        if self._bar is not None:
            self._bar.update(1)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
