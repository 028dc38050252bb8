import numpy as np
import stripemark

def test_placeholder():
    assert stripemark.annotate_scanlines(np.zeros(0), np.zeros(0)).shape == (0,)
