"""The README's examples run: every ```python block, in a folder holding the files it names
(``part.cli``, ``run.h5``) and with the arrays it takes as given (``x``, ``y``, a ``layer``
with its ``ids``, ``t``, ``power``, ``diode``); every ``stripemark`` line of its ```sh blocks,
through the command; and its summary-line examples are what the command prints today on the
real layer they name (but for the timing)."""

import re
import shlex
from pathlib import Path

import numpy as np
import pytest
import stripemark_cli
from stripemark_cli import cli

import recorded_like

README = Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = [(README.read_text(encoding="utf-8")[:match.start()].count("\n") + 1, match[1],
           match[2]) for match in re.finditer(r"```(\w*)\n(.*?)```",
                                              README.read_text(encoding="utf-8"), re.S)]
PYTHON = [(line, code) for line, language, code in BLOCKS if language == "python"]
COMMANDS = [(line, text.strip()) for line, language, code in BLOCKS if language == "sh"
            for text in code.splitlines() if text.strip().startswith("stripemark ")]


def _cli_text():
    """A .cli file of four layers (z 0.03 to 0.12 mm) of 12 serpentine hatches at 30°."""
    theta = np.radians(30.0)
    along = np.array([np.cos(theta), np.sin(theta)]) * 2.0
    across = np.array([-np.sin(theta), np.cos(theta)]) * 0.1
    lines = ["$$HEADERSTART", "$$ASCII", "$$UNITS/1", "$$LAYERS/4", "$$HEADEREND",
             "$$GEOMETRYSTART"]
    for z in (0.03, 0.06, 0.09, 0.12):
        hatches = []
        for k in range(12):
            start = k * across + (along if k % 2 else 0)
            hatches.extend([*start, *(start + (-along if k % 2 else along))])
        lines += [f"$$LAYER/{z}", f"$$HATCHES/1,12,{','.join(f'{v:.5f}' for v in hatches)}"]
    return "\n".join(lines + ["$$GEOMETRYEND", ""])


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """The files the examples name, in the folder they run in."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "part.cli").write_text(_cli_text())
    path = recorded_like.raster(30.0, hatches=20, points=300, sigma=1e-3, seed=3)
    try:
        import h5py
    except ImportError:
        pass
    else:
        for file in ("run.h5", "scan.h5"):
            with h5py.File(tmp_path / file, "w") as handle:
                for number in range(4):
                    group = handle.create_group(f"build/layer_{number}")
                    for name, values in (("X", path.x), ("Y", path.y),
                                         ("P", np.where(path.laser, 200.0, 0.0)),
                                         ("photodiode", path.signal)):
                        group.create_dataset(name, data=values)
    # A planned layer under the name of a real one, for the examples that read it.
    (tmp_path / "0000050.txt").write_text(
        "Mode\tX(mm)\tY(mm)\tZ(mm)\tPmod\ttParam\n1\t0\t0\t0\t0\t0\n" + "".join(
            f"0\t{2 * (k % 2)}\t{0.1 * k:.1f}\t0\t0\t1.5\n0\t{2 * (1 - k % 2)}\t{0.1 * k:.1f}"
            "\t0\t1\t0.78\n" for k in range(12)))
    (tmp_path / "build").mkdir()
    for number in range(2):
        np.savez(tmp_path / "build" / f"{number:07d}.npz", x=path.x, y=path.y + number)
    return tmp_path, path


@pytest.mark.parametrize("code", [code for _, code in PYTHON],
                         ids=[f"line-{line}" for line, _ in PYTHON])
def test_python_examples_run(folder, code):
    if "run.h5" in code:
        pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    if ".plot(" in code:
        pytest.importorskip("matplotlib", reason="matplotlib is not installed")
    if ".view(" in code:
        pytest.importorskip("plotly", reason="plotly is not installed (the view extra)")
    _, path = folder
    ids = stripemark_cli.annotate(path.x, path.y)
    import stripemark

    given = {"stripemark": stripemark, "stripemark_cli": stripemark_cli,
             "x": path.x, "y": path.y, "ids": ids,
             "layer": stripemark_cli.Layer(path.x, path.y, "layer"),
             "t": np.arange(len(path.x)) / 1e5, "power": np.where(path.laser, 200.0, 0.0),
             "diode": path.signal}
    exec(compile(code, str(README), "exec"), given)


@pytest.mark.parametrize("line", [text for _, text in COMMANDS],
                         ids=[f"line-{number}" for number, _ in COMMANDS])
def test_command_examples_run(folder, capsys, line):
    arguments = shlex.split(line.split("#")[0])[1:]
    if "--view" in arguments:
        pytest.importorskip("plotly", reason="plotly is not installed (the view extra)")
    if "scan.h5" in arguments or "run.h5" in arguments:
        pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    if "--workers" in arguments or "--scheduler" in arguments:
        distributed = pytest.importorskip("distributed", reason="distributed is not installed")
    cluster = None
    if "--scheduler" in arguments:
        # The example's scheduler, here one of worker threads in this process.
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                           dashboard_address=":0")
        arguments[arguments.index("--scheduler") + 1] = cluster.scheduler_address
    try:
        try:
            code = cli.main(arguments)
        except SystemExit as stopped:  # --help
            code = stopped.code
        assert code == 0, capsys.readouterr().err
    finally:
        if cluster is not None:
            cluster.close()
    assert capsys.readouterr().out


def test_every_shell_line_is_run_or_sets_up_the_machine():
    # Those not run here are the set-up and CI commands, which run as themselves.
    for line, language, code in BLOCKS:
        if language == "sh":
            for text in code.splitlines():
                text = text.strip()
                assert (not text or text.startswith(("stripemark ", "bash tools/", "export PATH"))
                        ), f"README line {line}: {text}"


def test_summary_line_examples_are_current(tmp_path, capsys):
    layer = recorded_like.layer_path("0000050")
    if not layer.exists():
        pytest.skip(f"the real layers are not on this machine ({layer.parent})")
    text = README.read_text(encoding="utf-8")
    (planned,) = re.findall(r"`(0000050\.txt: [^`]*)`", text)
    (registered,) = re.findall(r"`(layer50\.npz: [^`]*)`", text)
    (read,) = stripemark_cli.read_layers(layer)
    np.savez(tmp_path / "layer50.npz", x=read.x, y=read.y)
    assert cli.main([str(layer)]) == 0
    assert cli.main([str(tmp_path / "layer50.npz"), "--plan", str(layer)]) == 0
    printed = capsys.readouterr().out.splitlines()
    untimed = lambda line: re.sub(r"annotated in [\d.]+ m?s", "annotated in T", line)
    assert untimed(printed[0].replace(str(layer), "0000050.txt")) == untimed(planned)
    assert untimed(printed[1].replace(str(tmp_path / "layer50.npz"), "layer50.npz")) == (
        untimed(registered))
