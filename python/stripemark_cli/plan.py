"""The planned layers of ``--plan``, and which of them a recorded layer was lased from.

A plan is read once, before anything is written: every layer's lased vectors and their kinds
(plain arrays, which pickle to the workers of a cluster), with what names the layer: the
number in its own name (an HDF5 group ``layer_52``, a file ``0000052.txt``), its height, and
its index in its file. The members of an archive that share a layer plan it together.

A recorded layer is matched, in this order, by the number in its name (the place of a .cli
layer in its file), where both it and the plan's layers have one; by its height, where both have one; and only where neither side has
either, by its index, which its summary line then says. A plan of one layer is the plan of
every recorded layer unless their numbers or heights differ. No match is an error for that
layer, naming what was looked for.
"""

from __future__ import annotations

import math
import re
from collections.abc import Iterable
from dataclasses import dataclass, replace

import numpy as np
import numpy.typing as npt

from .layer import Layer, LayerError, ReadOptions

__all__ = ["Plan", "PlanError", "PlannedLayer", "layer_number"]

_DIGITS = re.compile(r"\d+")
# Heights of a plan and a recording are the same layer within this (mm): far below any layer
# thickness, far above the rounding of a height written as text.
_HEIGHT_TOLERANCE_MM = 1e-4


class PlanError(Exception):
    """The plan cannot be used at all; the message says why, without the option's name."""


def layer_number(layer: Layer) -> int | None:
    """The number in a layer's own name (the last run of digits: ``layer_52``, ``0000052``),
    or in its file's name for a file of one scan path; a layer of a .cli file or an archive,
    which has no name of its own, is numbered by its place in the file (as its outputs are
    named, ``part_layer0003_z0.090``). None where it has none."""
    if layer.own_name is not None:
        name = layer.own_name.rsplit("/", 1)[-1]
    elif layer.index is None:
        name = layer.name
    else:
        return layer.index
    if layer.z is not None and layer.own_name is None:
        return None  # a file named by its height (0.03.txt): the height says which
    found = _DIGITS.findall(name)
    return int(found[-1]) if found else None


@dataclass(frozen=True)
class PlannedLayer:
    """One layer of the plan: its vectors (M, 4) and their kinds, and what names it."""

    vectors: npt.NDArray[np.float64]
    kinds: npt.NDArray[np.int8]
    index: int | None
    number: int | None
    z: float | None

    @property
    def shown(self) -> str:
        if self.number is not None:
            return f"number {self.number}"
        if self.z is not None:
            return f"z {self.z:g} mm"
        return f"index {self.index}"

    def as_layer(self) -> Layer:
        return Layer(np.zeros(0), np.zeros(0), "plan", vectors=self.vectors,
                     vector_kinds=self.kinds)


@dataclass(frozen=True)
class Match:
    """The planned layer of a recorded one, and a note for its summary line (or "")."""

    planned: PlannedLayer
    note: str = ""


class Plan:
    """The layers of a plan file, and the matching of recorded layers to them."""

    def __init__(self, label: str, layers: list[PlannedLayer]) -> None:
        if not layers:
            raise PlanError("the file holds no layers")
        self.label = label
        self.layers = layers

    @classmethod
    def read(cls, label: str, layers: Iterable[Layer]) -> Plan:
        """The plan of the opened ``layers`` of the file ``label``; :class:`PlanError` when it
        cannot be read or plans nothing."""
        found: dict[int | None, list[tuple[Layer, npt.NDArray[np.float64],
                                           npt.NDArray[np.int8]]]] = {}
        try:
            for layer in layers:
                if layer.vectors is None or layer.vector_kinds is None:
                    raise PlanError(
                        "not a planned layer: it carries no planned vectors (use a .txt, .cli, "
                        ".ilt or planned HDF5 file)")
                found.setdefault(layer.index, []).append(
                    (layer, layer.vectors, layer.vector_kinds))
        except LayerError as error:
            raise PlanError(str(error)) from None
        planned = [PlannedLayer(np.concatenate([vectors for _, vectors, _ in parts]),
                                np.concatenate([kinds for _, _, kinds in parts]), index,
                                layer_number(parts[0][0]), parts[0][0].z)
                   for index, parts in found.items()]
        return cls(label, planned)

    @staticmethod
    def options(options: ReadOptions, layered: bool) -> ReadOptions:
        """The reading options of a plan file: ``--layer`` chooses among its layers where it
        has them; a lag, of sensor signals, is nothing to a plan."""
        return replace(options, lag=0) if layered else replace(options, layer=None, lag=0)

    def match(self, layer: Layer) -> Match:
        """The planned layer ``layer`` was lased from; :class:`LayerError` where none is."""
        number, z = layer_number(layer), layer.z
        if len(self.layers) == 1:
            (only,) = self.layers
            if number is not None and only.number is not None and number != only.number:
                raise LayerError(f"the plan {self.label} is of layer number {only.number}, "
                                 f"this is number {number}")
            if (number is None or only.number is None) and z is not None and only.z is not None \
                    and not _same_height(z, only.z):
                raise LayerError(f"the plan {self.label} is of z {only.z:g} mm, this layer of "
                                 f"z {z:g} mm")
            return Match(only)
        numbered = [planned for planned in self.layers if planned.number is not None]
        if number is not None and numbered:
            return self._one([p for p in numbered if p.number == number], f"number {number}",
                             numbered)
        high = [planned for planned in self.layers if planned.z is not None]
        if z is not None and high:
            return self._one([p for p in high if _same_height(p.z, z)],  # type: ignore[arg-type]
                             f"z {z:g} mm", high)
        if number is None and z is None and not numbered and not high:
            if layer.index is None:
                raise LayerError(f"the plan {self.label} holds {len(self.layers)} layers: name "
                                 "the one of this scan path with --layer")
            found = [planned for planned in self.layers if planned.index == layer.index]
            match = self._one(found, f"index {layer.index}", self.layers)
            return Match(match.planned, f"plan layer matched by index {layer.index}, as "
                                        "neither names a number or height")
        mine = (f"number {number}" if number is not None else f"z {z:g} mm" if z is not None
                else "neither a number nor a height")
        raise LayerError(f"no layer of the plan {self.label} matches: this layer has {mine}, "
                         f"the plan's have {_kinds_shown(self.layers)}")

    def _one(self, found: list[PlannedLayer], wanted: str, among: list[PlannedLayer]) -> Match:
        if len(found) == 1:
            return Match(found[0])
        if not found:
            raise LayerError(f"the plan {self.label} holds no layer of {wanted} (it holds "
                             f"{_shown(among)})")
        raise LayerError(f"the plan {self.label} holds {len(found)} layers of {wanted}")


def _same_height(a: float, b: float) -> bool:
    return math.isclose(a, b, rel_tol=0.0, abs_tol=_HEIGHT_TOLERANCE_MM)


def _kinds_shown(layers: list[PlannedLayer]) -> str:
    if any(planned.number is not None for planned in layers):
        return "numbers"
    if any(planned.z is not None for planned in layers):
        return "heights"
    return "neither"


def _shown(layers: list[PlannedLayer], shown: int = 6) -> str:
    names = [planned.shown for planned in layers[:shown]]
    return ", ".join(names) + (f" and {len(layers) - shown} more" if len(layers) > shown else "")
