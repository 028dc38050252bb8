"""The library around the ``stripemark`` extension: one reader for every scan-path format, the
per-scanline table, pictures, the command line and sample paths.

The public face:

- :func:`annotate`: scanline ids robust to recorded positions (a tolerance for their jitter,
  hatches along an axis turned first), and :func:`decide`, what it decides for a path
  (a :class:`Decision`);
- :func:`read_layers`: the layers of a file of any supported format, as :class:`Layer`
  records (x, y, name, and what else the format carries);
- :func:`scanline_table`: one row per scanline of annotated positions;
- :func:`register_to_plan`: each scanline of a recorded layer matched to its planned hatch;
- :func:`plot`: a matplotlib figure of an annotated path (needs matplotlib);
- :func:`view`: a page of a layer to look at in the browser, shown inline in Jupyter or saved
  as one HTML file (a :class:`View`; needs plotly);
- :class:`LayerError`: a file that cannot be read.

Modules by job: :mod:`.formats` (one module per file kind, and the registry), :mod:`.sampling`
(walking planned moves at a rate), :mod:`.inputs` (finding inputs), :mod:`.outputs` (where
outputs go, and the rules that keep them from destroying data), :mod:`.atomic` (writing a file
completely or not at all), :mod:`.registration`, :mod:`.plan` (the layers of a plan and their
match), :mod:`.step` (the one way through a layer: read, label, answer, write), :mod:`.run`
(a run set up), :mod:`.cli` (the ``stripemark`` command), :mod:`.samples` (generated scan
paths), :mod:`.scanlines`, :mod:`.plotting`, :mod:`.palette` (the scanlines' colours),
:mod:`.viewer` (the page in the browser), :mod:`.robust` (the robust labelling).

Names are imported when first used, so that the command starts without loading what it does
not need.
"""

# Not typing.TYPE_CHECKING: importing typing would slow the command's start (type checkers take
# any name TYPE_CHECKING as true).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .formats import read_layers
    from .layer import Layer, LayerError, ReadOptions
    from .plotting import plot
    from .registration import REGISTRATION_FIELDS, Registration, register_to_plan
    from .robust import Decision, annotate, decide
    from .scanlines import SCANLINE_TABLE_FIELDS, scanline_table
    from .viewer import View, view

__all__ = ["REGISTRATION_FIELDS", "SCANLINE_TABLE_FIELDS", "Decision", "Layer", "LayerError",
           "ReadOptions", "Registration", "annotate", "decide", "plot", "read_layers",
           "register_to_plan", "scanline_table", "View", "view"]

_HOMES = {
    "annotate": "robust",
    "decide": "robust",
    "Decision": "robust",
    "read_layers": "formats",
    "Layer": "layer",
    "LayerError": "layer",
    "ReadOptions": "layer",
    "plot": "plotting",
    "register_to_plan": "registration",
    "Registration": "registration",
    "REGISTRATION_FIELDS": "registration",
    "scanline_table": "scanlines",
    "SCANLINE_TABLE_FIELDS": "scanlines",
    "view": "viewer",
    "View": "viewer",
}


if not TYPE_CHECKING:  # type checkers see the imports above, and no catch-all

    def __getattr__(name: str) -> "Any":
        home = _HOMES.get(name)
        if home is None:
            raise AttributeError(f"module 'stripemark_cli' has no attribute {name!r}")
        value = getattr(__import__(f"{__name__}.{home}", fromlist=[name]), name)
        globals()[name] = value
        return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
