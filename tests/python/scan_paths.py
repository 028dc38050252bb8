"""Small scan paths whose scanline ids are known by hand, shared by the tests."""


def serpentine(lines, points_per_line=5, x0=0):
    """Oblique hatches of slope 3, one unit apart in x, drawn alternately up and down.

    Hatch k runs from (x0 + k, 0) to (x0 + k + points_per_line - 1, 3 * (points_per_line - 1)). The last point
    of one hatch and the first of the next share their y, so the two form the run of one turn, and a scanline
    ends at the first of them: at the end of its hatch. Every coordinate is exact in float32.
    """
    xs, ys = [], []
    for k in range(lines):
        steps = range(points_per_line) if k % 2 == 0 else range(points_per_line - 1, -1, -1)
        for t in steps:
            xs.append(x0 + k + t)
            ys.append(3 * t)
    return xs, ys


def serpentine_ids(lines, points_per_line=5, first_id=1):
    """The ids of serpentine(lines, points_per_line).

    Hatches 2 to lines-2 are scanlines. The turn between hatches 0 and 1 is never kept and the one between 1
    and 2 only opens the count, so the first scanline begins after that turn's run: at the second point of
    hatch 2. The last hatch follows the last turn and stays -1. With fewer than five hatches at most two
    turns are kept, and the second has no turn after it: nothing is numbered.
    """
    if lines < 5:
        return [-1] * (lines * points_per_line)
    ids = [-1] * (2 * points_per_line) + [-1] + [first_id] * (points_per_line - 1)
    for k in range(3, lines - 1):
        ids += [first_id + k - 2] * points_per_line
    return ids + [-1] * points_per_line
