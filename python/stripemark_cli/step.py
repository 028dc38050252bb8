"""One way through a layer: read it with the run's options, label it, compute its answers (the
ids, the per-scanline table, the registration to its plan) and write its outputs under the
rules of :mod:`stripemark_cli.outputs`; its summary line, or its failure in one line.

The command's own loop and the tasks of a whole build on a cluster (:mod:`stripemark_cli.builds`)
both go through :class:`LayerStep`, so a layer gives the same outputs and the same line either
way. A file's layers are opened through :func:`stripemark_cli.formats.open_layers`, as
:func:`stripemark_cli.read_layers` opens them, so that every reading option (channels, lag,
rate, columns, the layer chosen) means the same in the library and the command.

Everything of a layer is computed before anything of it is written, so a failure leaves no
outputs of that layer at all.
"""

from __future__ import annotations

import time
from collections.abc import Iterator
from pathlib import Path
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from . import robust
from .formats import PreparedLayers
from .inputs import Source
from .layer import Layer, LayerError, ReadOptions, check_speed
from .outputs import Claims, OutputError, Outputs
from .plan import Plan, PlanError
from .registration import Registration, register_to_plan, with_registration
from .scanlines import laser_on, measured_channels, scanline_count, scanline_table

if TYPE_CHECKING:
    from .viewer import ViewOutput

__all__ = ["LASER_CHOICES", "Failure", "Labelling", "LayerStep", "Opened", "index_ranges",
           "laser_note", "open_source", "read_plan", "registration_note", "summary"]

#: What opening an input gives: its layers, or why it cannot be read.
Opened = PreparedLayers | LayerError


class Failure(Exception):
    """One input or layer failed; the message says why, naming it."""


@dataclass(frozen=True)
class Labelling:
    """How positions are labelled: see :func:`stripemark_cli.robust.decide` and
    :func:`stripemark_cli.robust.label`."""

    tolerance: str | float = "auto"
    rotate: str | float = "auto"
    ends: str = "label"
    laser: str = "cut"  # one of LASER_CHOICES: how a power channel cuts the scanlines


class LayerStep:
    """The step every layer of a run goes through: its reading options, its labelling, its
    outputs and its plan (None: no registration). It pickles, to the workers of a cluster."""

    def __init__(self, options: ReadOptions, labelling: Labelling, outputs: Outputs,
                 plan: Plan | None = None, view: ViewOutput | None = None) -> None:
        self.options = options
        self.labelling = labelling
        self.outputs = outputs
        self.plan = plan
        self.view = view

    def open(self, source: Source) -> Opened:
        """The layers of ``source`` with this step's options: see :func:`open_source`."""
        return open_source(source, self.options)

    @staticmethod
    def label(source: Source, layer: Layer) -> str:
        """How messages name a layer of ``source``."""
        return f"{source.label} {layer.where}" if layer.where else source.label

    def outcomes(self, source: Source, layers: Opened) -> Iterator[str | Failure]:
        """The summary line or the failure of each layer of ``source``, as each is done; a
        failure to read the file on ends it."""
        if isinstance(layers, LayerError):
            yield Failure(f"{source.label}: {layers}")
            return
        if not len(layers):
            yield Failure(f"{source.label}: the file holds no layers")
            return
        iterator = layers.each()
        while True:
            try:
                taken = next(iterator, None)
            except LayerError as error:
                yield Failure(f"{source.label}: {error}")
                return
            if taken is None:
                return
            outcome = self.through(source, *taken)
            del taken  # each layer is held no longer than needed
            yield outcome

    def at(self, source: Source, layers: Opened, position: int,
           claims: Claims | None = None) -> str | Failure:
        """The outcome of the layer at ``position`` of ``source`` alone (a task of a build),
        its outputs recorded in ``claims`` where given."""
        if isinstance(layers, LayerError):
            return Failure(f"{source.label}: {layers}")
        try:
            taken = layers.at(position)
        except LayerError as error:
            return Failure(f"{source.label}: {error}")
        return self.through(source, *taken, claims=claims)

    def through(self, source: Source, layer: Layer, problem: LayerError | None,
                claims: Claims | None = None) -> str | Failure:
        """One layer as read, with the problem that refuses it (or None), through the step."""
        label = self.label(source, layer)
        if problem is not None:
            return Failure(f"{label}: {problem}")
        try:
            return self.annotate(source, layer, label, claims)
        except Failure as failure:
            return Failure(f"{label}: {failure}")

    def annotate(self, source: Source, layer: Layer, label: str,
                 claims: Claims | None = None) -> str:
        """Labels ``layer``, computes its answers and writes its outputs; its summary line.
        :class:`Failure` (without the label) when it cannot."""
        try:
            targets = self.outputs.claim(layer.name, label, claims)
        except OutputError as error:
            raise Failure(str(error)) from None
        try:
            return self._annotated(source, layer, label, targets, claims)
        except Failure:
            # An output refused is the layer's failure before any other, as when the claim
            # is answered at once.
            try:
                if claims is not None:
                    claims.settle()
            except OutputError as error:
                raise Failure(str(error)) from None
            raise

    def _annotated(self, source: Source, layer: Layer, label: str,
                   targets: tuple[Path | None, Path | None, Path | None],
                   claims: Claims | None) -> str:
        x, y = layer.x, layer.y
        labelling = self.labelling
        started = time.perf_counter()
        try:
            decision = robust.decide(x, y, tolerance=labelling.tolerance, rotate=labelling.rotate)
            power = layer.channels.get("power")
            laser = (laser_on(power) if power is not None and labelling.laser != "ignore"
                     else None)
            ids = robust.label(x, y, decision, ends=labelling.ends, laser=laser,
                               laser_off="keep" if labelling.laser == "keep" else "none")
        except (TypeError, ValueError) as error:
            raise Failure(f"cannot annotate: {error}") from None
        elapsed = time.perf_counter() - started
        picture = None
        if targets[1] is not None:
            title = source.path.name if source.path is not None else source.label
            picture = _render(x, y, ids, f"{title} {layer.where}".strip(), targets[1].suffix)
        table = None
        if targets[2] is not None:
            try:
                # The table's durations count samples at the rate where the layer has no time.
                check_speed(layer, self.options.rate, sampled=True)
            except LayerError as error:
                raise Failure(f"the --scanlines table: {error}") from None
            table = scanline_table(x, y, ids, channels=measured_channels(layer.channels),
                                   rate=self.options.rate)
        registration, matched_by = self._register(layer, ids)
        if table is not None and registration is not None:
            table = with_registration(table, registration)
        try:
            page = None if self.view is None else self.view.prepare(
                layer.name, label, x, y, ids, layer.channels, table, registration,
                self.options.rate, f"{source.label} {layer.where}".strip())
            self.outputs.write(label, targets,
                               {"x": x, "y": y, **layer.channels, "scanline_id": ids}, picture,
                               table, claims)
            if page is not None:
                page.write()
        except OutputError as error:
            raise Failure(str(error)) from None
        line = summary(label, ids, elapsed, layer.hatches,
                       robust.decision_note(decision, x.dtype,
                                            unit=1e-3 if layer.unit == "mm" else None)
                       + laser_note(power, labelling.laser))
        if registration is not None:
            line += registration_note(registration) + (f" ({matched_by})" if matched_by else "")
        return line + "".join(f"; note: {note}" for note in layer.notes)

    def _register(self, layer: Layer, ids: npt.NDArray[np.int32]
                  ) -> tuple[Registration | None, str]:
        if self.plan is None:
            return None, ""
        try:
            match = self.plan.match(layer)
        except LayerError as error:
            raise Failure(str(error)) from None
        return register_to_plan(layer.x, layer.y, ids, match.planned.as_layer(),
                                power=layer.channels.get("power")), match.note


def open_source(source: Source, options: ReadOptions) -> Opened:
    """The layers of ``source`` (``options.layer`` chooses among those of files of many; a
    file of one scan path has no layers to choose), or why it cannot be read."""
    try:
        return source.open(options if source.layered else replace(options, layer=None))
    except LayerError as error:
        return error


def read_plan(plan: Source, options: ReadOptions) -> Plan:
    """The plan of ``--plan``, read once; :class:`PlanError` when it cannot be used."""
    try:
        layers = plan.open(Plan.options(options, plan.layered))
    except LayerError as error:
        raise PlanError(str(error)) from None
    return Plan.read(plan.label, layers)


#: The choices of --laser: cut at the laser's edges, off points at -1 or kept; or not at all.
LASER_CHOICES = ("cut", "keep", "ignore")


def laser_note(power: object, choice: str) -> str:
    """What the summary line says of the laser channel: how it cut the scanlines, or that it
    was not used; nothing where there is none."""
    if power is None:
        return ""
    if choice == "ignore":
        return ", the power channel not used (--laser ignore)"
    off = "-1" if choice == "cut" else "on their scanline"
    return f", cut at the laser's edges (points with the laser off {off})"


def registration_note(registration: Registration) -> str:
    """What the summary line says of a registration: how many hatches matched, which not."""
    matched = registration.table["planned_index"]
    hatches = len(np.unique(matched[matched >= 0])) + len(registration.unmatched)
    line = (f"; plan: {_count(len(np.unique(matched[matched >= 0])), 'hatch', 'hatches')} of "
            f"{hatches} matched")
    if len(registration.unmatched):
        line += f", unmatched: {index_ranges(registration.unmatched)}"
    return line


def index_ranges(indices: npt.NDArray[np.int64], shown: int = 8) -> str:
    """Increasing indices as ranges, ``0-24, 30, 153-165``; the first ``shown`` ranges."""
    breaks = np.flatnonzero(np.diff(indices) != 1)
    starts = np.concatenate(([0], breaks + 1))
    ends = np.concatenate((breaks, [len(indices) - 1]))
    ranges = [f"{indices[a]}" if a == b else f"{indices[a]}-{indices[b]}"
              for a, b in zip(starts, ends)]
    more = len(ranges) - shown
    return ", ".join(ranges[:shown]) + (f" and {more} more" if more > 0 else "")


def summary(label: str, ids: npt.NDArray[np.int32], elapsed: float, hatches: int | None,
            decided: str | None = None) -> str:
    """The summary line of one annotated scan path; ``hatches`` is the count a planned layer's
    file gives (None for recorded positions), ``decided`` what the labelling chose
    (:func:`~stripemark_cli.robust.decision_note`)."""
    points = len(ids)
    scanlines = scanline_count(ids)
    line = f"{label}: {_count(points, 'point')}, {_count(scanlines, 'scanline')}"
    if points:
        unassigned = int(np.count_nonzero(ids < 0))
        line += f", {_percent(unassigned, points)} of points on no scanline (-1)"
    if hatches == 0:
        line += ("; no hatches planned: contours and supports only, whose ids mark stretches "
                 "between turns of those, not hatches")
    elif hatches is not None:
        line += f"; {_count(hatches, 'hatch', 'hatches')} planned"
    if decided:
        line += f"; {decided}"
    return f"{line}; annotated in {_duration(elapsed)}"


def _count(number: int, singular: str, plural: str | None = None) -> str:
    return f"{number} {singular if number == 1 else plural or singular + 's'}"


def _percent(part: int, whole: int) -> str:
    share = 100.0 * part / whole
    if part == 0 or part == whole:
        return f"{share:.0f} %"
    # Never 0.0 % for some points, nor 100.0 % for not quite all.
    if share < 0.1:
        return f"{share:.1g} %"
    if share > 99.9:
        return f"{min(share, 99.99):.2f} %"
    return f"{share:.1f} %"


def _duration(seconds: float) -> str:
    return f"{seconds * 1e3:.3g} ms" if seconds < 1 else f"{seconds:.2f} s"


def _render(x: npt.NDArray[np.floating], y: npt.NDArray[np.floating],
            ids: npt.NDArray[np.int32], title: str, suffix: str) -> bytes:
    from .plotting import render

    try:
        return render(x, y, ids, title, file_format=suffix.lower().lstrip("."))
    except (ValueError, RuntimeError, MemoryError) as error:
        raise Failure(f"cannot draw the picture: {error}") from None
