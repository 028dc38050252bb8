"""The library around the ``stripemark`` extension: the command line, file readers and samples.

- :mod:`stripemark_cli.samples`: deterministic generators of sampled scan paths;
- :mod:`stripemark_cli.layers`: readers for CSV, .npy pairs, .npz and planned layer files;
- :mod:`stripemark_cli.common_layer`: the reader for Common Layer Interface files (.cli);
- :mod:`stripemark_cli.scanlines`: the per-scanline table of annotated positions;
- :mod:`stripemark_cli.plotting`: pictures of annotated paths (needs matplotlib);
- :mod:`stripemark_cli.cli`: the ``stripemark`` command (also ``python -m stripemark_cli``).
"""
