"""A layer to look at in the browser: one self-contained HTML page, zoomable, with the numbers of
each scanline under the pointer.

The page draws with plotly.js (shipped inside the ``plotly`` wheel, which is pure Python and so
installs on every interpreter the package supports), inlined into the page with everything else:
it opens from disk with no network. It holds

- each scanline as its segment from its first to its last lased point (from start to end, as
  in :func:`~stripemark_cli.scanline_table`, where none is lased), in the colours of
  :mod:`stripemark_cli.palette`;
- the samples above them: those on a scanline in their scanline's colour, those on no scanline
  grey, and those taken with the laser off (``power <= 0``, or the jumps of a planned layer) dark
  and apart, whatever their id;
- under the pointer, the scanline's row of the table: id, point range, count, length, angle,
  duration, mean speed, each channel's mean and, with a plan, the planned hatch and the
  deviation from it (:func:`~stripemark_cli.register_to_plan`);
- a choice of colouring: by id, by a channel's per-scanline mean, or by the deviation.

A page stays below :data:`PAGE_LIMIT_BYTES`: where the samples would make it larger, every
``k``-th sample is kept, and the page says so; the scanlines' segments and rows are always
complete. Samples are written as float32 (sub-micrometre on a build plate), the table's columns
as float32 or int32, each base64-encoded.
"""

from __future__ import annotations

import base64
import html
import json
import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

from .atomic import WriteError, write_atomically
from .layer import DEFAULT_RATE_HZ, KIND_JUMP, CoordinateArray, Layer
from .palette import (CONTINUOUS_COLOURS, LASER_OFF_COLOUR, NO_VALUE_COLOUR, SCANLINE_COLOURS,
                      UNASSIGNED_COLOUR, drawn_path, scanline_colour_index)
from .scanlines import laser_on, measured_channels, scanline_table

if TYPE_CHECKING:
    from .inputs import InputGuard
    from .outputs import Outputs
    from .registration import Registration

__all__ = ["PAGE_LIMIT_BYTES", "VIEW_EXTRA", "View", "ViewOutput", "page", "view"]

#: The most a page may weigh; samples beyond it are decimated.
PAGE_LIMIT_BYTES = 20_000_000
VIEW_EXTRA = "pip install 'stripemark[view]'"
SUFFIXES = (".html",)
# Room kept below the limit for the page's text, the layout and rounding.
_MARGIN_BYTES = 200_000
# Bytes per kept sample in the page: x and y as float32, base64 (4/3).
_SAMPLE_BYTES = 8 * 4 / 3

# The rows under the pointer: (label, column, unit, digits); columns a table lacks are left
# out. Channel means and the registration follow.
_HOVER = (("id", "scanline_id", "", 0), ("count", "count", "", 0),
          ("length", "length", "mm", 4), ("angle", "angle_deg", "°", 4),
          ("duration", "duration", "s", 4), ("mean speed", "mean_speed", "mm/s", 4))
_REGISTRATION_HOVER = (("planned hatch", "planned_index", "", 0),
                       ("deviation (mean distance)", "distance_mean", "mm", 3),
                       ("largest distance", "distance_max", "mm", 3))
_INTEGER_COLUMNS = frozenset({"scanline_id", "first", "last", "count", "planned_index"})
_GEOMETRY = ("x_start", "y_start", "x_end", "y_end")


def _plotly_js() -> str:
    try:
        from plotly.offline import get_plotlyjs
    except ImportError:
        raise ImportError(f"the view of a layer needs plotly, which is not installed: "
                          f"{VIEW_EXTRA}") from None
    return str(get_plotlyjs())


def check_available() -> None:
    """ImportError naming the extra to install when plotly is missing."""
    try:
        import plotly  # noqa: F401
    except ImportError:
        raise ImportError(f"--view needs plotly, which is not installed: {VIEW_EXTRA}") from None


@dataclass(frozen=True)
class View:
    """A page showing one layer: Jupyter shows it inline, :meth:`save` writes it as one file."""

    html: str
    title: str
    #: What the page leaves out (decimated samples, positions that are not finite); "" for none.
    note: str

    def _repr_html_(self) -> str:
        # In a frame of its own, so that the page's script and styles meet nothing of the
        # notebook's, and the notebook stays as small as the page.
        return (f'<iframe srcdoc="{html.escape(self.html, quote=True)}" '
                f'style="width:100%;height:720px;border:0" title="{html.escape(self.title)}">'
                "</iframe>")

    def save(self, path: str | os.PathLike[str]) -> Path:
        """Writes the page to ``path`` completely or not at all, and returns it. The name must
        end in .html, which no scan-path format takes, so no input is ever replaced; an existing
        regular file of that name is."""
        target = Path(path)
        if target.suffix.lower() not in SUFFIXES:
            raise ValueError(f"{target}: a page is written as an .html file, not "
                             f"{target.suffix or 'a file without a suffix'!r}")
        if os.path.lexists(target) and not target.is_file():
            raise ValueError(f"{target} exists and is not a regular file")
        data = self.html.encode("utf-8")
        try:
            write_atomically(target, lambda handle: handle.write(data))
        except WriteError as error:
            raise OSError(str(error)) from None
        return target


def view(
    layer_or_arrays: Layer | Sequence[npt.ArrayLike],
    ids: npt.ArrayLike | None = None,
    *,
    channels: Mapping[str, npt.ArrayLike] | None = None,
    plan: Layer | npt.ArrayLike | None = None,
    rate: float | None = DEFAULT_RATE_HZ,
    title: str | None = None,
    tolerance: float | str = "auto",
    rotate: float | str = "auto",
    limit: int = PAGE_LIMIT_BYTES,
) -> View:
    """The page of one layer, to show in Jupyter or to :meth:`~View.save`.

    Parameters
    ----------
    layer_or_arrays : Layer or (x, y) or (x, y, ids)
        A layer of :func:`~stripemark_cli.read_layers`, or positions in mm.
    ids : array_like of int, optional
        The scanline id of each point; default :func:`~stripemark_cli.annotate` at
        ``tolerance`` and ``rotate``.
    channels : mapping, optional
        Per-point channels of arrays (a layer brings its own): their scanline means are shown
        and can colour the page; ``power`` marks the laser-off samples.
    plan : Layer or array_like, optional
        The planned layer (or its hatches as an (M, 4) array): each scanline is registered to
        it, and the page shows the planned hatch and the deviation.
    rate : float, optional
        Sample rate in Hz for the durations where there is no ``t`` channel; default the
        command's (:data:`~stripemark_cli.layer.DEFAULT_RATE_HZ`), at which planned layers are
        sampled.
    title : str, optional
        Shown above the plot; default the layer's name and place.
    limit : int
        The most the page may weigh in bytes; samples are decimated to stay below it.

    Examples
    --------
    >>> import stripemark_cli
    >>> from stripemark_cli.samples import sample_layer
    >>> page = stripemark_cli.view(sample_layer())
    >>> page.save("sample.html")  # doctest: +SKIP
    """
    from .registration import register_to_plan
    from .robust import annotate

    if isinstance(layer_or_arrays, Layer):
        layer = layer_or_arrays
        x, y = np.asarray(layer.x), np.asarray(layer.y)
        named: dict[str, npt.ArrayLike] = {**layer.channels, **(channels or {})}
        shown = title if title is not None else f"{layer.name} {layer.where}".strip()
    else:
        arrays = tuple(layer_or_arrays)
        if len(arrays) not in (2, 3):
            raise ValueError(f"give a Layer, (x, y) or (x, y, ids), not {len(arrays)} arrays")
        x, y = np.asarray(arrays[0]), np.asarray(arrays[1])
        if len(arrays) == 3:
            if ids is not None:
                raise ValueError("ids are given twice: in the arrays and as ids")
            ids = arrays[2]
        named = dict(channels or {})
        shown = title or ""
    labels = (annotate(_coordinates(x), _coordinates(y), tolerance=tolerance, rotate=rotate)
              if ids is None
              else np.asarray(ids))
    registration = None
    if plan is not None:
        registration = register_to_plan(x, y, labels, plan, power=named.get("power"))
    text, note = page(x, y, labels, channels=named, registration=registration, rate=rate,
                      title=shown, limit=limit)
    return View(text, shown, note)


def page(
    x: npt.ArrayLike, y: npt.ArrayLike, ids: npt.ArrayLike, *,
    channels: Mapping[str, npt.ArrayLike] | None = None,
    table: npt.NDArray[Any] | None = None,
    registration: Registration | None = None,
    rate: float | None = None, title: str = "", limit: int = PAGE_LIMIT_BYTES,
) -> tuple[str, str]:
    """The HTML of the page and what it leaves out ("" for nothing).

    ``table`` is the layer's :func:`~stripemark_cli.scanline_table` where already made (with
    the registration joined, :func:`~stripemark_cli.registration.with_registration`), else it
    is made here.
    """
    from .registration import with_registration

    x64, y64, labels = drawn_path(x, y, ids)
    if len(labels) >= 2**31:
        raise ValueError(f"{len(labels)} points: a page holds fewer than 2**31")
    named = dict(channels or {})
    if table is None:
        table = scanline_table(x64, y64, labels, channels=measured_channels(named), rate=rate)
        if registration is not None:
            table = with_registration(table, registration)
    js = _plotly_js()
    rows = _rows(table)
    off = _laser_off(named, len(labels))
    finite = np.isfinite(x64) & np.isfinite(y64)
    left_out = int(len(labels) - np.count_nonzero(finite))
    row_of = np.full(len(labels), -1, dtype=np.int32)
    on = labels > 0
    row_of[on] = np.searchsorted(table["scanline_id"], labels[on]).astype(np.int32)
    segments = _segments(x64, y64, row_of, on & ~off & finite, table)
    fixed = [*rows["columns"].values(), *segments.values()]
    budget = limit - len(js) - _MARGIN_BYTES - sum(len(spec["bdata"]) for spec in fixed)
    if budget <= 0:
        raise ValueError(f"the {len(table)} scanlines alone would make the page larger than "
                         f"{limit / 1e6:g} MB")
    finite_count = int(np.count_nonzero(finite))
    step = max(1, math.ceil(finite_count * _SAMPLE_BYTES / budget))
    kept = finite.copy()
    if step > 1:
        # Every step-th sample along the path: each scanline keeps its share, evenly spread.
        kept &= np.arange(len(labels)) % step == 0
    classes = {
        "lased": kept & on & ~off,
        "unassigned": kept & ~on & ~off,
        "off": kept & off,
    }
    samples = {name: _samples(x64, y64, row_of, mask) for name, mask in classes.items()}
    notes = []
    if step > 1:
        notes.append(f"samples decimated: every {_ordinal(step)} of {finite_count:,} is drawn "
                     f"({int(np.count_nonzero(kept)):,}), to keep the page below "
                     f"{limit / 1e6:g} MB; the scanlines' segments and numbers are complete")
    if left_out:
        notes.append(f"{left_out:,} points with positions that are not finite are not drawn")
    note = "; ".join(notes)
    # Each channel's mean column, NAME_mean (the registration's distance_mean is no channel's).
    means = [name for name in rows["names"] if name.endswith("_mean") and name != "distance_mean"]
    colourings = [{"name": "scanline id", "column": None}]
    colourings += [{"name": f"mean {name[:-5]}", "column": name} for name in means]
    if "distance_mean" in rows["names"]:
        colourings.append({"name": "deviation from the plan", "column": "distance_mean"})
    hover = [list(entry) for entry in _HOVER]
    hover += [[f"mean {name[:-5]}", name, "", 4] for name in means]
    hover += [list(entry) for entry in _REGISTRATION_HOVER]
    data = {
        "title": title,
        "rows": rows["columns"],
        "segments": segments,
        "hover": [entry for entry in hover if entry[1] in rows["names"]],
        "paletteIndex": _encoded(scanline_colour_index(table["scanline_id"]).astype(np.int32)),
        "palette": list(SCANLINE_COLOURS),
        "scale": list(CONTINUOUS_COLOURS),
        "noValue": NO_VALUE_COLOUR,
        "unassigned": UNASSIGNED_COLOUR,
        "laserOff": LASER_OFF_COLOUR,
        "samples": samples,
        "colourings": colourings,
        "counts": {"points": int(len(labels)), "scanlines": int(len(table)),
                   "unassigned": int(np.count_nonzero(~on)), "off": int(np.count_nonzero(off))},
    }
    text = _TEMPLATE.substitute_all(
        title=html.escape(title or "layer"), note=html.escape(note),
        plotly=js, data=_script_json(data), script=_script())
    return text, note


def _coordinates(values: npt.NDArray[Any]) -> CoordinateArray:
    """Positions as the labelling takes them: float32 or float64 as given, others as float64."""
    if values.dtype in (np.float32, np.float64):
        return cast(CoordinateArray, values)
    return values.astype(np.float64)


def _ordinal(number: int) -> str:
    teens = 10 <= number % 100 <= 20
    suffix = "th" if teens else {1: "st", 2: "nd", 3: "rd"}.get(number % 10, "th")
    return f"{number:,}{suffix}"


def _laser_off(channels: Mapping[str, npt.ArrayLike], points: int) -> npt.NDArray[np.bool_]:
    """The samples taken with the laser off: from a power channel, else the jumps of a planned
    layer; none without either."""
    if "power" in channels:
        return ~laser_on(channels["power"])
    if "kind" in channels:
        jumps: npt.NDArray[np.bool_] = np.asarray(channels["kind"]) == KIND_JUMP
        return jumps
    return np.zeros(points, dtype=np.bool_)


def _encoded(values: npt.NDArray[Any]) -> dict[str, str]:
    """An array as plotly.js takes it: its type and its bytes in base64."""
    kind = {np.dtype(np.float32): "f4", np.dtype(np.int32): "i4",
            np.dtype(np.int8): "i1"}[values.dtype]
    little = np.ascontiguousarray(values).astype(values.dtype.newbyteorder("<"), copy=False)
    return {"dtype": kind, "bdata": base64.b64encode(little.tobytes()).decode("ascii")}


def _rows(table: npt.NDArray[Any]) -> dict[str, Any]:
    names = table.dtype.names or ()
    columns = {}
    for name in names:
        values = table[name]
        columns[name] = _encoded(values.astype(np.int32) if name in _INTEGER_COLUMNS
                                 else values.astype(np.float32))
    return {"names": list(names), "columns": columns}


def _segments(x: npt.NDArray[np.float64], y: npt.NDArray[np.float64],
              row_of: npt.NDArray[np.int32], lased: npt.NDArray[np.bool_],
              table: npt.NDArray[Any]) -> dict[str, dict[str, str]]:
    """Where each scanline's segment is drawn: from its first to its last lased point. A
    scanline runs from turn to turn, so its first and last points lie in the jumps either side,
    and the segment between them would lie beside the hatch; without a lased point it runs from
    its first point to its last (the table's start and end)."""
    ends = {name: table[name].astype(np.float64) for name in _GEOMETRY}
    taken = np.flatnonzero(lased)
    rows = row_of[taken]
    if len(rows):
        found, first = np.unique(rows, return_index=True)
        last = len(rows) - 1 - np.unique(rows[::-1], return_index=True)[1]
        ends["x_start"][found], ends["y_start"][found] = x[taken[first]], y[taken[first]]
        ends["x_end"][found], ends["y_end"][found] = x[taken[last]], y[taken[last]]
    return {name: _encoded(values.astype(np.float32)) for name, values in ends.items()}


def _samples(x: npt.NDArray[np.float64], y: npt.NDArray[np.float64],
             row_of: npt.NDArray[np.int32], mask: npt.NDArray[np.bool_]) -> dict[str, Any]:
    """The kept samples of one kind: their positions, and the row of each as runs (the samples
    of a scanline come one after another along the path, so the runs are few)."""
    rows = row_of[mask]
    starts = np.flatnonzero(np.diff(rows, prepend=np.int32(-2)) != 0) if len(rows) else (
        np.zeros(0, dtype=np.intp))
    lengths = np.diff(np.append(starts, len(rows)))
    return {"x": _encoded(x[mask].astype(np.float32)), "y": _encoded(y[mask].astype(np.float32)),
            "runRows": _encoded(rows[starts].astype(np.int32)),
            "runLengths": _encoded(lengths.astype(np.int32)), "count": int(len(rows))}


def _script_json(data: Mapping[str, Any]) -> str:
    # Inside a script element nothing may close it: "<" never appears raw.
    return json.dumps(data, separators=(",", ":"), allow_nan=False).replace("<", "\\u003c")


def _script() -> str:
    return resources.files(__package__).joinpath("viewer.js").read_text(encoding="utf-8")


class _Template:
    """The page around the plot; ``@@name@@`` marks where a part goes (the parts are large, and
    plotly.js holds braces and dollars that a format string would take for fields)."""

    def __init__(self, text: str) -> None:
        self.text = text

    def substitute_all(self, **parts: str) -> str:
        pieces = self.text.split("@@")
        return "".join(parts[piece] if number % 2 else piece
                       for number, piece in enumerate(pieces))


_TEMPLATE = _Template("""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none';
 script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:;
 worker-src blob:">
<title>@@title@@</title>
<style>
body{font:14px system-ui,sans-serif;margin:0;color:#222}
header{padding:6px 12px;display:flex;gap:16px;align-items:center;flex-wrap:wrap}
h1{font-size:16px;margin:0}
#stripemark-note{color:#8a3b00}
#stripemark-plot{width:100vw;height:calc(100vh - 60px);min-height:480px}
#stripemark-tooltip{position:fixed;display:none;pointer-events:none;background:#fffffff0;
border:1px solid #888;padding:4px 8px;font:12px ui-monospace,monospace;white-space:pre;z-index:10}
#stripemark-scale span{display:inline-block;width:12px;height:12px}
</style></head><body>
<header><h1>@@title@@</h1>
<label>colour by <select id="stripemark-colour"></select></label>
<span id="stripemark-scale"></span>
<span id="stripemark-counts"></span>
<span id="stripemark-note">@@note@@</span></header>
<div id="stripemark-plot"></div>
<div id="stripemark-tooltip"></div>
<script>@@plotly@@</script>
<script type="application/json" id="stripemark-data">@@data@@</script>
<script>@@script@@</script>
</body></html>
""")


class ViewOutput:
    """Where the command's ``--view`` pages go, by the rules of :mod:`stripemark_cli.outputs`:
    one named .html file for one input, a folder receiving NAME.html per layer for several;
    never over an input or another input's page, written completely or not at all."""

    def __init__(self, text: str, *, many: bool, layered: bool, guard: InputGuard,
                 outputs: Outputs, cluster: bool) -> None:
        from .outputs import Claims, CommandLineError, check_spelling, destination_of

        check_spelling("--view", text, SUFFIXES)
        if cluster:
            raise CommandLineError("--view is written by the command's own loop; leave out "
                                   "--workers and --scheduler")
        try:
            check_available()
        except ImportError as error:
            raise CommandLineError(str(error)) from None
        self.destination = destination_of("--view", text, many, layered, SUFFIXES, ".html")
        if self.destination.file is not None:
            for other in outputs.destinations:
                if other.file is not None and (os.path.realpath(other.file)
                                               == os.path.realpath(self.destination.file)):
                    raise CommandLineError(f"{other.option} and --view both name "
                                           f"{self.destination.file}")
        self._claims = Claims(guard)
        self._folders = outputs.folders

    def prepare(
        self, name: str, label: str, x: npt.NDArray[Any], y: npt.NDArray[Any],
        ids: npt.NDArray[np.int32], channels: Mapping[str, npt.ArrayLike],
        table: npt.NDArray[Any] | None, registration: Registration | None, rate: float,
        title: str,
    ) -> _PendingPage:
        """The page of one layer, made but not written; OutputError where it may not be
        written (an input, or another input's page)."""
        from .outputs import OutputError

        target = self.destination.for_name(name)
        assert target is not None
        self._claims.check(target, label)
        try:
            text, _ = page(x, y, ids, channels=channels, table=table, registration=registration,
                           rate=rate, title=title)
        except ValueError as error:
            raise OutputError(f"cannot make the page: {error}") from None
        return _PendingPage(self, target, label, text)


@dataclass(frozen=True)
class _PendingPage:
    output: ViewOutput
    target: Path
    label: str
    text: str

    def write(self) -> None:
        from .outputs import OutputError

        data = self.text.encode("utf-8")
        try:
            self.output._folders.make(self.target.parent)
            write_atomically(self.target, lambda handle: handle.write(data))
        except WriteError as error:
            raise OutputError(str(error)) from None
        self.output._claims.record(self.target, self.label)
