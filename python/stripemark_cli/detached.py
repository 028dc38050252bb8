"""Imported by the server that forks the workers of a local cluster, before it forks any: puts
that server, and so every worker forked from it, in a session of its own.

A Ctrl-C at the terminal goes to every process of the terminal's foreground group; a worker
that got it would end in a traceback of its event loop, dozens of lines for one interruption.
Out of that group, the workers hear of an interruption from the command alone, which lets the
layers they are writing finish, reports them, and stops the cluster.
"""

import os

try:
    os.setsid()
except (AttributeError, OSError):  # no sessions here, or already a session's leader
    pass
