"""The library around the ``stripemark`` extension: the command line, file readers and samples.

- :mod:`stripemark_cli.samples`: deterministic generators of sampled scan paths;
- :mod:`stripemark_cli.layers`: readers for CSV, .npy pairs, .npz and planned layer files;
- :mod:`stripemark_cli.cli`: the ``stripemark`` command (also ``python -m stripemark_cli``).
"""
