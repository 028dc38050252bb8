"""Type-checked use of the stubs: mypy --strict must accept this file as it stands.

The ``type: ignore`` comments mark calls that must be rejected; under --strict an ignore that
suppresses nothing is itself an error, so each one checks that the stub refuses that call.
"""

from typing import assert_type

import numpy as np
import numpy.typing as npt
import stripemark
from stripemark_cli import Layer, read_layers, samples

x64, y64 = samples.oblique_raster(1000)
assert_type(x64, npt.NDArray[np.float64])
assert_type(stripemark.annotate_scanlines(x64, y64), npt.NDArray[np.int32])
assert_type(stripemark.annotate_scanlines(x=x64, y=y64), npt.NDArray[np.int32])

x32 = x64.astype(np.float32)
y32 = y64.astype(np.float32)
assert_type(stripemark.annotate_scanlines(x32, y32), npt.NDArray[np.int32])

for layer in read_layers("layer.csv", rate=1e5, layer=None):
    assert_type(layer, Layer)
    ids = stripemark.annotate_scanlines(layer.x, layer.y)
    first: np.int32 = ids[0]
read_layers("part.cli", layer=[3])  # type: ignore[arg-type]
assert stripemark.__all__ == ["annotate_scanlines"]

stripemark.annotate_scanlines([0.0, 1.0], [0.0, 1.0])  # type: ignore[arg-type]
stripemark.annotate_scanlines(np.arange(3), np.arange(3))  # type: ignore[arg-type]
stripemark.annotate_scanlines(x64)  # type: ignore[call-arg]
stripemark.annotate_scanlines(x64, y64, x64)  # type: ignore[call-arg]
text: str = stripemark.annotate_scanlines(x64, y64)  # type: ignore[assignment]
