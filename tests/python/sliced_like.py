"""Planned layers of the kinds a slicer writes besides one hatched round part, sampled as a
recorder sees them: small islands of short hatches, contour-only layers (nested offsets of
round, polygonal and L-shaped sections, rows of small circles, thin walls), support layers
(zig-zags, blocks, pins), and hatched parts with dwells, long jumps and contours of their own. Shared by the tests and the
benchmarks, beside :mod:`recorded_like`, whose jitter and grid they take.

Every generator builds a plan (a list of moves, each a straight line walked at its own speed, or
a dwell) and samples it at ``rate_hz`` with the package's own sampler, so that the samples fall
along the moves as they do on the real layers. The samples of a hatch carry its number, counted
from 0 in scan order; those of contours, supports, jumps and dwells carry -1, and
:attr:`Sliced.vector` gives every sample the move it lies on together with that move's kind, so
that ids given to contours and supports can be counted. Nothing is random but the seeded
jitter and the seeded placement of pin supports: the same arguments give the same arrays.

Units are millimetres and metres per second, as in the real layers.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np

import recorded_like as rl
from stripemark_cli.sampling import sample_moves

#: The recorded-like variants the strategies are labelled under, in the tests and the study.
VARIANTS = {
    "clean": {},
    "1 um": dict(sigma=1 * rl.UM),
    "3 um": dict(sigma=3 * rl.UM),
    "grid16 + 1 um": dict(grid=rl.GALVO_GRID, sigma=1 * rl.UM),
}

HATCH, CONTOUR, SUPPORT, JUMP, DWELL = range(5)
KIND_NAMES = ("hatch", "contour", "support", "jump", "dwell")

#: Speeds of the real layers: hatches at about 0.75 m/s, the short jumps between them slow.
HATCH_SPEED = 0.75
CONTOUR_SPEED = 0.6
SUPPORT_SPEED = 0.9
JUMP_SPEED = 0.08
#: Jumps between parts, islands and supports, which are long, are walked fast.
LONG_JUMP_SPEED = 2.5
LONG_JUMP = 1.0


class Sliced(NamedTuple):
    """A sampled plan: ``recorded`` (positions, hatch numbers, laser, signal, as
    :class:`recorded_like.Recorded`), and per sample the move it lies on (``vector``, counted
    from 0 over all moves) and that move's kind (``kind``: HATCH, CONTOUR, ...)."""

    recorded: rl.Recorded
    vector: np.ndarray
    kind: np.ndarray


class Plan:
    """Moves in scan order, from a start position: straight moves at a speed, and dwells."""

    def __init__(self, start: Sequence[float]):
        self.position = (float(start[0]), float(start[1]))
        self.starts: list[tuple[float, float]] = []
        self.ends: list[tuple[float, float]] = []
        self.durations: list[float] = []
        self.kinds: list[int] = []

    def move(self, to: Sequence[float], speed: float, kind: int) -> None:
        to = (float(to[0]), float(to[1]))
        distance = math.hypot(to[0] - self.position[0], to[1] - self.position[1])
        if distance > 0:
            self._add(self.position, to, distance / (speed * 1000.0), kind)
        self.position = to

    def go_to(self, to: Sequence[float]) -> None:
        """A jump, slow where short as between hatches, fast where long."""
        distance = math.hypot(to[0] - self.position[0], to[1] - self.position[1])
        self.move(to, JUMP_SPEED if distance < LONG_JUMP else LONG_JUMP_SPEED, JUMP)

    def polyline(self, points, speed: float, kind: int) -> None:
        """A jump to the first point, then the polyline lased as one vector per segment."""
        points = np.asarray(points, dtype=np.float64)
        self.go_to(points[0])
        for p in points[1:]:
            self.move(p, speed, kind)

    def dwell(self, seconds: float) -> None:
        self._add(self.position, self.position, seconds, DWELL)

    def _add(self, start, end, duration, kind):
        self.starts.append(start)
        self.ends.append(end)
        self.durations.append(duration)
        self.kinds.append(kind)

    def sample(self, *, rate_hz: float = 100_000.0, sigma: float = 0.0, seed: int = 0,
               grid: float | None = None) -> Sliced:
        kinds = np.array(self.kinds, dtype=np.int32)
        moves = np.arange(len(kinds), dtype=np.int32)
        x, y, vector = sample_moves(
            np.array(self.starts).reshape(-1, 2), np.array(self.ends).reshape(-1, 2),
            np.array(self.durations), moves, rate_hz=rate_hz, rest=self.position)
        kind = kinds[vector]
        # Hatches are numbered in scan order.
        is_hatch = kinds == HATCH
        hatch_number = np.where(is_hatch, np.cumsum(is_hatch) - 1, -1).astype(np.int32)
        recorded = rl._recorded(x, y, hatch_number[vector], sigma=sigma, seed=seed, grid=grid)
        return Sliced(recorded, vector, kind)


# --- shapes -------------------------------------------------------------------------------------


def circle(centre, radius, vertices: int = 0) -> np.ndarray:
    """A circle as a slicer writes it: a closed polygon, counterclockwise from angle 0, with a
    vertex about every 0.2 mm (at least 24), or ``vertices`` of them."""
    count = vertices or max(24, int(math.ceil(2 * math.pi * radius / 0.2)))
    angles = np.arange(count) * (2 * math.pi / count)
    return np.c_[centre[0] + radius * np.cos(angles), centre[1] + radius * np.sin(angles)]


def regular(centre, apothem, sides, rotation_deg=0.0) -> np.ndarray:
    """A regular polygon with ``sides`` sides whose edges lie ``apothem`` from the centre."""
    radius = apothem / math.cos(math.pi / sides)
    angles = math.radians(rotation_deg) + (np.arange(sides) + 0.5) * (2 * math.pi / sides)
    return np.c_[centre[0] + radius * np.cos(angles), centre[1] + radius * np.sin(angles)]


def rectangle(centre, width, height, rotation_deg=0.0) -> np.ndarray:
    corners = np.array([[1, -1], [1, 1], [-1, 1], [-1, -1]]) * [width / 2, height / 2]
    return _turned(corners, rotation_deg) + centre


def l_shape(corner, size, arm) -> np.ndarray:
    """An L of outer side ``size`` and arm width ``arm``, its outer corner at ``corner``."""
    cx, cy = corner
    return np.array([[cx, cy], [cx + size, cy], [cx + size, cy + arm], [cx + arm, cy + arm],
                     [cx + arm, cy + size], [cx, cy + size]], dtype=np.float64)


def offset(polygon, distance) -> np.ndarray:
    """The counterclockwise ``polygon`` moved ``distance`` inwards, every edge parallel to its
    own: the vertex where two moved edges meet (small distances, no edge vanishing)."""
    p = np.asarray(polygon, dtype=np.float64)
    nxt = np.roll(p, -1, axis=0)
    edge = nxt - p
    inward = np.c_[-edge[:, 1], edge[:, 0]] / np.hypot(edge[:, 0], edge[:, 1])[:, None]
    a = p + distance * inward  # a point of each moved edge
    prev_a, prev_e = np.roll(a, 1, axis=0), np.roll(edge, 1, axis=0)
    # The moved previous edge meets the moved edge: prev_a + s * prev_e = a + t * edge.
    cross = prev_e[:, 0] * edge[:, 1] - prev_e[:, 1] * edge[:, 0]
    d = a - prev_a
    s = (d[:, 0] * edge[:, 1] - d[:, 1] * edge[:, 0]) / cross
    return prev_a + s[:, None] * prev_e


def _turned(points, degrees):
    t = math.radians(degrees)
    c, s = math.cos(t), math.sin(t)
    return np.asarray(points) @ np.array([[c, s], [-s, c]])


def _from_seam(polygon, seam_deg, clockwise=False):
    """The closed polyline of ``polygon`` from the vertex nearest to the direction ``seam_deg``
    seen from its centroid, back to that vertex."""
    p = np.asarray(polygon, dtype=np.float64)
    if clockwise:
        p = p[::-1]
    centre = p.mean(axis=0)
    angles = np.degrees(np.arctan2(p[:, 1] - centre[1], p[:, 0] - centre[0]))
    start = int(np.argmin(np.abs((angles - seam_deg + 180.0) % 360.0 - 180.0)))
    p = np.roll(p, -start, axis=0)
    return np.vstack([p, p[:1]])


# --- hatching ----------------------------------------------------------------------------------


def hatch_lines(polygon, angle_deg, spacing, *, min_length=0.0):
    """The serpentine hatches of a convex ``polygon`` at ``angle_deg``, ``spacing`` apart: a
    list of (start, end), every other one run backwards, those shorter than ``min_length``
    left out."""
    p = np.asarray(polygon, dtype=np.float64)
    theta = math.radians(angle_deg)
    direction = np.array([math.cos(theta), math.sin(theta)])
    normal = np.array([-math.sin(theta), math.cos(theta)])
    across = p @ normal
    low, high = across.min(), across.max()
    count = int(math.floor((high - low) / spacing))
    offsets = low + (np.arange(count) + 0.5 + ((high - low) / spacing - count) / 2) * spacing
    lines = []
    for o in offsets:
        segment = _clip(p, o * normal, direction)
        if segment is None or segment[1] - segment[0] <= min_length:
            continue
        a = o * normal + segment[0] * direction
        b = o * normal + segment[1] * direction
        lines.append((a, b) if len(lines) % 2 == 0 else (b, a))
    return lines


def _clip(polygon, base, direction):
    """The parameters [t0, t1] of the line base + t * direction inside a convex polygon."""
    nxt = np.roll(polygon, -1, axis=0)
    t0, t1 = -np.inf, np.inf
    centre = polygon.mean(axis=0)
    for a, b in zip(polygon, nxt):
        edge = b - a
        normal = np.array([edge[1], -edge[0]])
        if normal @ (centre - a) > 0:
            normal = -normal  # pointing out
        num = normal @ (a - base)
        den = normal @ direction
        if abs(den) < 1e-15:
            if num < 0:
                return None
            continue
        t = num / den
        if den > 0:
            t1 = min(t1, t)
        else:
            t0 = max(t0, t)
    return (t0, t1) if t1 > t0 else None


def hatch(plan: Plan, polygon, angle_deg, spacing, *, dwell=0.0, min_length=0.0,
          speed=HATCH_SPEED) -> None:
    """``polygon`` hatched into ``plan`` at ``speed`` m/s, each hatch preceded by a dwell of
    ``dwell`` s."""
    for a, b in hatch_lines(polygon, angle_deg, spacing, min_length=min_length):
        plan.go_to(a)
        if dwell:
            plan.dwell(dwell)
        plan.move(b, speed, HATCH)


def contour(plan: Plan, polygon, *, seam_deg=0.0, clockwise=False, speed=CONTOUR_SPEED) -> None:
    plan.polyline(_from_seam(polygon, seam_deg, clockwise), speed, CONTOUR)


# --- layers -------------------------------------------------------------------------------------

#: Where the generated layers lie on the plate: around the real layers' part.
PLATE_CENTRE = (200.0, 22.0)


def islands(size=0.4, spacing=0.04, angles=(0.0, 30.0, 45.0, 67.0, 97.0, 135.0, 164.0),
            count=24, columns=6, **sampling) -> Sliced:
    """``count`` square islands of side ``size``, each hatched at the next of ``angles`` and
    set out four island sides apart, row by row. At 0.4 mm and 0.04 mm the hatches hold 6 to
    71 samples (median 53), at 0.25 mm and 0.03 mm 6 to 48 (median 33)."""
    pitch = 4 * size
    start = np.array(PLATE_CENTRE) - [columns * pitch / 2, 2 * pitch]
    plan = Plan(start)
    for k in range(count):
        centre = start + [(k % columns) * pitch, (k // columns) * pitch]
        hatch(plan, rectangle(centre, size, size), angles[k % len(angles)], spacing)
    return plan.sample(**sampling)


def round_parts(radii=(7.5, 3.0, 1.2), angles=(87.0, 41.0, 154.0), gap=40.0, dwell=0.0,
                contours=0, spacing=0.09, **sampling) -> Sliced:
    """Round sections of the given radii, ``gap`` apart along x (long jumps between), each
    hatched at its angle like the real layers; with ``contours`` concentric contours 0.05 mm
    and then ``spacing`` apart around it first, and a dwell of ``dwell`` s before every hatch."""
    plan = Plan(PLATE_CENTRE)
    for k, (radius, angle) in enumerate(zip(radii, angles)):
        centre = (PLATE_CENTRE[0] + (k - (len(radii) - 1) / 2) * gap, PLATE_CENTRE[1])
        outline = circle(centre, radius)
        for c in range(contours):
            contour(plan, offset(outline, 0.05 + c * spacing), seam_deg=30.0 * c)
        hatch(plan, offset(outline, 0.05 + contours * spacing), angle, spacing, dwell=dwell)
    return plan.sample(**sampling)


#: The hatch speed of the island and multi-part layers: 1000 mm/s, 10 µm a sample at 100 kHz.
FAST_HATCH_SPEED = 1.0


def checkerboard(island=5.0, angle_deg=0.0, columns=4, rows=4, spacing=0.1, contours=0,
                 speed=FAST_HATCH_SPEED, **sampling) -> Sliced:
    """A checkerboard of ``rows`` x ``columns`` square islands of side ``island`` mm, side by
    side, row by row and every row from the same side; each hatched at ``angle_deg`` or at
    ``angle_deg + 90`` like the squares of a chessboard (two perpendicular families), its
    hatches ``spacing`` apart (none shorter than a tenth of the island), with ``contours``
    outlines around each island first. 5 mm islands 4 x 4 hold 800 hatches."""
    start = np.array(PLATE_CENTRE) - [columns * island / 2, rows * island / 2]
    plan = Plan(start)
    for row in range(rows):
        for column in range(columns):
            centre = start + [(column + 0.5) * island, (row + 0.5) * island]
            square = rectangle(centre, island, island)
            for c in range(contours):
                contour(plan, offset(square, 0.05 + c * spacing))
            inner = offset(square, 0.05 + contours * spacing) if contours else square
            hatch(plan, inner, angle_deg + 90.0 * ((row + column) % 2), spacing,
                  min_length=island / 10, speed=speed)
    return plan.sample(**sampling)


def square_parts(angles=(0.0, 90.0, 45.0, 20.0), size=8.0, gap=4.0, spacing=0.1, contours=0,
                 speed=FAST_HATCH_SPEED, **sampling) -> Sliced:
    """Square parts of side ``size`` mm in a row, ``gap`` apart, each hatched at its own angle
    of ``angles``, ``spacing`` apart (none shorter than a tenth of the part), with ``contours``
    outlines first. Four parts of 8 mm hold 320 hatches."""
    plan = Plan(PLATE_CENTRE)
    for k, angle in enumerate(angles):
        centre = (PLATE_CENTRE[0] + (k - (len(angles) - 1) / 2) * (size + gap), PLATE_CENTRE[1])
        square = rectangle(centre, size, size)
        for c in range(contours):
            contour(plan, offset(square, 0.05 + c * spacing))
        inner = offset(square, 0.05 + contours * spacing) if contours else square
        hatch(plan, inner, angle, spacing, min_length=size / 10, speed=speed)
    return plan.sample(**sampling)


#: The sections of the contour-only layers: round, polygonal and one not convex, of many sizes.
def _sections():
    cx, cy = PLATE_CENTRE
    return [
        circle((cx - 20, cy), 7.5), circle((cx, cy), 3.0), circle((cx + 12, cy), 1.0),
        circle((cx + 16, cy + 4), 0.4), regular((cx - 20, cy + 20), 4.0, 6),
        regular((cx, cy + 20), 3.0, 4, 45.0), regular((cx + 14, cy + 20), 2.0, 4, 10.0),
        regular((cx - 20, cy - 20), 2.5, 3, 90.0), rectangle((cx, cy - 20), 8.0, 1.5, 30.0),
        l_shape((cx + 10, cy - 24), 6.0, 1.5),
    ]


def contour_layer(offsets=3, spacing=0.1, seams="aligned", clockwise=False, sections=None,
                  **sampling) -> Sliced:
    """Only contours: every section outlined ``offsets`` times, ``spacing`` apart inwards.

    ``seams``: "aligned" (every contour starts at the vertex towards 0 degrees), "staggered"
    (each offset's seam 137 degrees on from the last one's) or "nearest" (each contour starts
    at its vertex nearest the end of the one before, as a slicer shortening its jumps does).
    ``clockwise`` runs every other offset clockwise.
    """
    plan = Plan(PLATE_CENTRE)
    for k, section in enumerate(_sections() if sections is None else sections):
        for c in range(offsets):
            ring = offset(section, c * spacing) if c else np.asarray(section, dtype=np.float64)
            backwards = clockwise and c % 2 == 1
            if seams == "aligned":
                seam = 0.0
            elif seams == "staggered":
                seam = 137.0 * (c + k)
            elif seams == "nearest":
                centre = ring.mean(axis=0)
                seam = math.degrees(math.atan2(plan.position[1] - centre[1], plan.position[0] - centre[0]))
            else:
                raise ValueError(f"seams must be 'aligned', 'staggered' or 'nearest', got {seams!r}")
            contour(plan, ring, seam_deg=seam, clockwise=backwards)
    return plan.sample(**sampling)


def small_circles(radii=(0.15, 0.25, 0.4), pitches=(2.5, 3.0, 4.0), count=12, **sampling) -> Sliced:
    """Rows of small round contours, as lattice struts or pin supports are outlined: one row
    per radius and pitch (in radii), ``count`` circles to a row, each outlined once."""
    cx, cy = PLATE_CENTRE
    sections = []
    for row, radius in enumerate(radii):
        for k, pitch in enumerate(pitches):
            y = cy - 10 + 6 * (row * len(pitches) + k) / len(pitches)
            sections += [circle((cx - 10 + i * pitch * radius, y), radius) for i in range(count)]
    return contour_layer(offsets=1, sections=sections, **sampling)


def thin_walls(offsets=8, spacing=0.08, **sampling) -> Sliced:
    """Walls built of contours alone: a tube and a box, each outlined ``offsets`` times."""
    cx, cy = PLATE_CENTRE
    sections = [circle((cx - 8, cy), 5.0), rectangle((cx + 8, cy), 8.0, 5.0, 20.0)]
    return contour_layer(offsets=offsets, spacing=spacing, seams="staggered", sections=sections, **sampling)


def zigzag(start, length, amplitude, pitch, angle_deg) -> np.ndarray:
    """A zig-zag support: teeth ``pitch`` apart along ``length``, ``amplitude`` high."""
    count = int(length / pitch) + 1
    u = np.arange(count) * pitch
    v = np.where(np.arange(count) % 2 == 0, 0.0, amplitude)
    return _turned(np.c_[u, v], angle_deg) + start


def support_layer(style="mixed", seed=0, **sampling) -> Sliced:
    """Supports only. ``style``: "zigzag" (rows of zig-zag supports at several angles and
    sizes), "block" (rectangular blocks filled with a grid of lines one mm apart, first along x
    and then along y, serpentine, each block's outline first), "pins" (short lines, 0.2 to 1 mm,
    scattered under a part, seeded) or "mixed" (all three, one after the other)."""
    plan = Plan(PLATE_CENTRE)
    cx, cy = PLATE_CENTRE
    if style in ("zigzag", "mixed"):
        for row, (amplitude, pitch, angle) in enumerate(((0.5, 0.3, 0.0), (1.0, 0.5, 90.0), (0.3, 0.15, 45.0),
                                                         (2.0, 0.8, 120.0), (0.8, 0.2, 15.0))):
            for k in range(4):
                start = (cx - 15 + 7 * k, cy - 12 + 6 * row)
                plan.polyline(zigzag(start, 5.0, amplitude, pitch, angle), SUPPORT_SPEED, SUPPORT)
    if style in ("block", "mixed"):
        for k, (w, h, step) in enumerate(((6.0, 4.0, 1.0), (3.0, 8.0, 0.8), (2.0, 2.0, 0.5), (10.0, 1.5, 1.0))):
            centre = np.array((cx - 15 + 10 * k, cy + 20))
            outline = rectangle(centre, w, h)
            plan.polyline(np.vstack([outline, outline[:1]]), SUPPORT_SPEED, SUPPORT)
            for angle in (0.0, 90.0):
                for a, b in hatch_lines(outline, angle, step):
                    plan.go_to(a)
                    plan.move(b, SUPPORT_SPEED, SUPPORT)
    if style in ("pins", "mixed"):
        rng = np.random.default_rng(seed)
        for _ in range(150):
            a = np.array((cx - 15, cy - 25)) + rng.uniform(0, 1, 2) * [30.0, 8.0]
            angle = rng.uniform(0, math.pi)
            length = rng.uniform(0.2, 1.0)
            plan.polyline([a, a + length * np.array([math.cos(angle), math.sin(angle)])], SUPPORT_SPEED, SUPPORT)
    if style not in ("zigzag", "block", "pins", "mixed"):
        raise ValueError(f"style must be 'zigzag', 'block', 'pins' or 'mixed', got {style!r}")
    return plan.sample(**sampling)


def ids_on(ids, sliced: Sliced, kinds=(CONTOUR, SUPPORT)) -> int:
    """How many distinct ids the samples on moves of ``kinds`` mostly carry: the ids that stand
    for a contour or a support rather than for a hatch."""
    labelled = ids >= 1
    if not labelled.any():
        return 0
    values, first = np.unique(ids[labelled], return_inverse=True)
    on = np.isin(sliced.kind[labelled], kinds)
    # An id stands for what most of its samples lie on.
    share = np.bincount(first, weights=on, minlength=len(values)) / np.bincount(first, minlength=len(values))
    return int(np.sum(share > 0.5))
