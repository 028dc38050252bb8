import numpy as np
import numpy.typing as npt

def annotate(
    x: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    y: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    tolerance: float,
    turn: tuple[float, float, float, float] | None,
    ends: str,
) -> npt.NDArray[np.int32]: ...

def turn(
    x: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    y: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    turn: tuple[float, float, float, float],
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]] | tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]: ...

def check_arrays(x: object, y: object) -> None: ...

def check_tolerance(tolerance: object, dtype: npt.DTypeLike) -> float: ...

def estimates(
    x: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    y: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    sampled: int,
    tolerance: bool,
    rotation: bool,
    direction: float | None,
) -> tuple[float, float, float | None, float, float, float]: ...

def region_estimates(
    x: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    y: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    begins: npt.NDArray[np.int64],
    stops: npt.NDArray[np.int64],
    directions: npt.NDArray[np.float64],
    sampled: int,
    jitter: bool,
    turn: bool,
) -> tuple[list[float], list[float], list[float]]: ...

def centre(
    x: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    y: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    sampled: int,
) -> tuple[float, float]: ...

def nearer_x(direction: float, /) -> bool: ...

def one_family(directions: npt.NDArray[np.float64], apart: float) -> bool: ...
def hatch_stretches(
    x: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    y: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    chunk: int,
    lag: int,
    min_run: int,
    slow: float,
    fast: float,
    joined_cos: float,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...

def window_lengths(
    x: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    y: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    chunk: int,
    lag: int,
    every: int,
) -> npt.NDArray[np.float64]: ...
