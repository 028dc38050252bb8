"""Draws the README's pictures of the robust labelling, each two labellings of one real layer
side by side:

- docs/robust-layer.png: the layer as a recorder sees it (sampled at 100 kHz, with 1 µm of
  positional jitter), labelled by the exact labeller and by stripemark_cli.annotate;
- docs/ends-layer.png: the layer as planned, labelled by stripemark_cli.annotate with the exact
  acceptance of turns (ends="exact") and with the default one (ends="label").

    python docs/robust_picture.py [FOLDER]

Needs matplotlib and Pillow, and the real layers in ../shared/data/peregrine-layers.
"""

from __future__ import annotations

import io
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import numpy as np  # noqa: E402
import recorded_like as rl  # noqa: E402
import stripemark  # noqa: E402
import stripemark_cli  # noqa: E402
from PIL import Image  # noqa: E402
from stripemark_cli.robust import decision_note  # noqa: E402

LAYER = "0000052"
SIGMA = 1e-3  # mm


def side_by_side(panels, out: str) -> None:
    """The pictures of ``panels`` ((x, y, ids, title), ...) side by side, as one PNG."""
    images = []
    for x, y, ids, title in panels:
        buffer = io.BytesIO()
        stripemark_cli.plot(x, y, ids, title).savefig(buffer, format="png", dpi=70)
        images.append(Image.open(io.BytesIO(buffer.getvalue())).convert("RGB"))
    width = sum(image.width for image in images)
    height = max(image.height for image in images)
    joined = Image.new("RGB", (width, height), "white")
    left = 0
    for image in images:
        joined.paste(image, (left, 0))
        left += image.width
    joined.save(out, optimize=True)
    print(f"{out}: {width} x {height}")


def main() -> int:
    folder = sys.argv[1] if len(sys.argv) > 1 else HERE
    path = rl.recorded_layer(rl.layer_path(LAYER), sigma=SIGMA, seed=1)
    decision = stripemark_cli.decide(path.x, path.y)
    side_by_side([
        (path.x, path.y, stripemark.annotate_scanlines(path.x, path.y),
         f"layer {LAYER}, jitter 1 µm: exact: stripemark.annotate_scanlines"),
        (path.x, path.y, stripemark_cli.annotate(path.x, path.y),
         f"layer {LAYER}, jitter 1 µm: stripemark_cli.annotate ({decision_note(decision, path.x.dtype)})"),
    ], os.path.join(folder, "robust-layer.png"))
    clean = rl.recorded_layer(rl.layer_path(LAYER))
    side_by_side([
        (clean.x, clean.y, stripemark_cli.annotate(clean.x, clean.y, ends="exact"),
         f"layer {LAYER}: ends=\"exact\" (the acceptance of annotate_scanlines)"),
        (clean.x, clean.y, stripemark_cli.annotate(clean.x, clean.y),
         f"layer {LAYER}: ends=\"label\" (the default)"),
    ], os.path.join(folder, "ends-layer.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
