"""Draws docs/robust-layer.png: one real layer as a recorder sees it (sampled at 100 kHz, with
1 µm of positional jitter), labelled by the exact labeller and by stripemark_cli.annotate, side
by side.

    python docs/robust_picture.py [OUT.png]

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


def main() -> int:
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "robust-layer.png")
    path = rl.recorded_layer(rl.layer_path(LAYER), sigma=SIGMA, seed=1)
    decision = stripemark_cli.decide(path.x, path.y)
    panels = [
        (stripemark.annotate_scanlines(path.x, path.y), "exact: stripemark.annotate_scanlines"),
        (stripemark_cli.annotate(path.x, path.y), f"stripemark_cli.annotate ({decision_note(decision, path.x.dtype)})"),
    ]
    images = []
    for ids, title in panels:
        buffer = io.BytesIO()
        stripemark_cli.plot(path.x, path.y, ids, f"layer {LAYER}, jitter 1 µm: {title}").savefig(
            buffer, format="png", dpi=70)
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
