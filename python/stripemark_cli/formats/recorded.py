"""What the formats of recorded layers (HDF5, TDMS, text exports) share: finding datasets and
layers by name, choosing the channels, and making the layer.

Names are matched as written first, then without regard to case where that is unambiguous,
so that the default ``x``/``y`` find ``X``/``Y``. Channels keep their names in the file but for
the time base and the laser power, which are given as ``t`` and ``power``
(:func:`stripemark_cli.layer.stable_name`). A layer without a time base gets ``t`` counted at
the sample rate (``--rate``, 100 kHz: 10 µs a sample).
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable, Iterable, Mapping, Sequence

import numpy as np
import numpy.typing as npt

from ..layer import Layer, LayerChoice, LayerError, ReadOptions, stable_name
from .arrays import coordinates

__all__ = ["choose_layers", "channel_names", "find_name", "layer_groups", "leave_broken",
           "listed", "natural_key", "printable", "recorded_layer", "optional_module"]


def optional_module(name: str, extra: str) -> object:
    """The module ``name`` of the extra ``extra``; :class:`LayerError` naming the extra when it
    is not installed."""
    import importlib

    try:
        return importlib.import_module(name)
    except ImportError:
        raise LayerError(f"reading this needs {name}, which is not installed: "
                         f"pip install 'stripemark[{extra}]'") from None


def printable(name: str) -> str:
    """A name from a file as messages show it: itself, or with its control characters
    escaped (``layer\\n2``), so that a message stays one line."""
    return name if name.isprintable() else name.encode("unicode_escape").decode("ascii")


def find_name(available: Sequence[str], wanted: str, what: str, where: str) -> str:
    """The name of ``available`` that ``wanted`` means: itself, or the one that equals it
    without regard to case; :class:`LayerError` (``no dataset 'X' in layer 3 (it holds ...)``)
    otherwise."""
    if wanted in available:
        return wanted
    folded = [name for name in available if name.lower() == wanted.lower()]
    if len(folded) == 1:
        return folded[0]
    shown = ", ".join(repr(name) for name in available) or "none"
    raise LayerError(f"no {what} {wanted!r} in {where} (it holds {shown})")


def channel_names(
    available: Sequence[str], positions: Iterable[str], options: ReadOptions, what: str,
    where: str, *, usable: Callable[[str], bool] = lambda name: True,
) -> list[str]:
    """The names in the file of the channels to read: those ``options.channels`` names, or
    every usable one but the positions."""
    taken = set(positions)
    if options.channels is not None:
        return [find_name(available, name, what, where) for name in options.channels]
    return [name for name in available if name not in taken and usable(name)]


def natural_key(name: str) -> tuple[tuple[int, float | str], ...]:
    """Orders names as people number layers: ``layer_2`` before ``layer_10``."""
    return tuple((0, float(part)) if part[:1].isdigit() else (1, part)
                 for part in re.findall(r"\d+|\D+", name))


def choose_layers(names: Sequence[str], choice: LayerChoice, what: str) -> list[int]:
    """The indices of ``names`` that ``--layer`` chooses: a name as written, else an index
    counted from 0; every one for None."""
    if choice is None:
        return list(range(len(names)))
    text = str(choice)
    if text in names:
        return [names.index(text)]
    tail = [i for i, name in enumerate(names) if name.rsplit("/", 1)[-1] == text]
    if len(tail) == 1:
        return tail
    try:
        index = int(text)
    except ValueError:
        index = -1
    if 0 <= index < len(names):
        return [index]
    shown = listed(names, 8)
    raise LayerError(f"no {what} {text!r}: the file has {len(names)} ({shown})")


def layer_groups(
    groups: Mapping[str, tuple[str | None, str | None, bool]], x_name: str, y_name: str,
    what: str,
) -> tuple[list[str], dict[str, str], list[str]]:
    """The layer groups of a file, from what each group holds: (the name of its x, of its y,
    None where it has none; whether it holds any data).

    A group of both positions is a layer; one of either alone is a broken layer, as is a
    group named like the layers (``layer_7`` beside ``layer_2`` and ``layer_10``: the same
    name but for its numbers) that holds neither. Gives (every layer group, broken ones
    included, in natural order, so that a broken group never moves another's index; the
    reason of each broken one; the other groups that hold data, which are not read)."""
    def pattern(name: str) -> str:
        return re.sub(r"\d+", "#", name)

    patterns = {pattern(name) for name, (x, y, _) in groups.items() if x and y}
    layers: list[str] = []
    broken: dict[str, str] = {}
    others: list[str] = []
    for name, (x, y, data) in groups.items():
        if x and y:
            layers.append(name)
        elif x or y:
            layers.append(name)
            broken[name] = (f"{what} {printable(name)} holds {x or y!r} but no "
                            f"{y_name if x else x_name!r}")
        elif pattern(name) in patterns and re.search(r"\d", name):
            layers.append(name)
            broken[name] = (f"{what} {printable(name)} is named like the layers but holds neither "
                            f"{x_name!r} nor {y_name!r}")
        elif data:
            others.append(name)
    return sorted(layers, key=natural_key), broken, sorted(others, key=natural_key)


def leave_broken(chosen: list[int], names: Sequence[str], broken: Mapping[str, str],
                 options: ReadOptions, notes: list[str]) -> list[int]:
    """The chosen layers less the broken ones, each noted, where ``options.skip_broken``
    says so; else :class:`LayerError` with the first broken one chosen. Either way no other
    layer's index changes."""
    bad = [index for index in chosen if names[index] in broken]
    if not bad:
        return chosen
    if not options.skip_broken or len(bad) == len(chosen):
        raise LayerError(broken[names[bad[0]]])
    notes.extend(f"skipped: {broken[names[index]]}" for index in bad)
    return [index for index in chosen if index not in bad]


def listed(names: Sequence[str], shown: int = 6) -> str:
    """Names for a note: ``a, b, c and 4 more``."""
    more = len(names) - shown
    return ", ".join(map(printable, names[:shown])) + (f" and {more} more" if more > 0 else "")


def height_from_name(stem: str) -> float | None:
    """The layer height a file name gives, where the name (less a trailing ``mm``) is a
    number: ``0.03`` or ``12.45mm``."""
    text = stem.strip()
    if text.lower().endswith("mm"):
        text = text[:-2].strip()
    try:
        value = float(text.replace(",", "."))
    except ValueError:
        return None
    return value if math.isfinite(value) else None


#: The unit of :func:`recorded_layer` taken from the positions' type.
BY_TYPE = "by type"


def recorded_layer(
    name: str, x: npt.NDArray[np.generic], y: npt.NDArray[np.generic],
    channels: Mapping[str, npt.NDArray[np.generic]], options: ReadOptions, *,
    labels: tuple[str, str] = ("x", "y"), where: str = "", index: int | None = None,
    z: float | None = None, own_name: str | None = None, unit: str | None = BY_TYPE,
    notes: Sequence[str] = (),
) -> Layer:
    """A recorded layer: positions checked, channels under their stable names and of the
    positions' length, and ``t`` counted at ``options.rate`` where the file holds none.
    ``unit`` is that of the positions where the file says; by default (:data:`BY_TYPE`)
    floating-point positions are taken as mm and integer ones as encoder counts, of no unit
    known."""
    x_label, y_label = (repr(label) for label in labels)
    counted = np.asarray(x).dtype.kind in "iub" or np.asarray(y).dtype.kind in "iub"
    x, y = coordinates(x, y, x_label, y_label)
    named: dict[str, npt.NDArray[np.generic]] = {}
    for source, values in channels.items():
        values = np.asarray(values)
        if values.ndim != 1:
            raise LayerError(f"channel {source!r} has shape {values.shape}: expected 1-D")
        if len(values) != len(x):
            raise LayerError(f"unequal lengths: channel {source!r} has {len(values)} values, "
                             f"{x_label} has {len(x)}")
        if values.dtype.kind not in "biuf":
            raise LayerError(f"channel {source!r} holds non-numeric data (dtype {values.dtype})")
        stable = stable_name(source)
        if stable in named or stable in ("x", "y", "scanline_id"):
            raise LayerError(f"channel {source!r} would be a second {stable!r}")
        named[stable] = np.ascontiguousarray(values, dtype=values.dtype.newbyteorder("="))
    if "t" not in named:
        named = {"t": np.arange(len(x), dtype=np.float64) / options.rate, **named}
    if unit == BY_TYPE:
        unit = None if counted else "mm"
    return Layer(x, y, name, where=where, index=index, z=z, own_name=own_name, unit=unit,
                 channels=named, notes=tuple(notes))
