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
