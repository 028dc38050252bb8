"""Imported by the server that forks the workers of a local cluster, before it forks any: puts
that server, and so every worker forked from it, in a session of its own.

A Ctrl-C at the terminal goes to every process of the terminal's foreground group; a worker
that got it would end in a traceback of its event loop, dozens of lines for one interruption.
Out of that group, the workers hear of an interruption from the command alone, which lets the
layers they are writing finish, reports them, and stops the cluster.

Only a process started with :data:`DETACH` set leaves its session (the variable is removed
again); imported anywhere else, this module does nothing.
"""

import os

#: The variable under which the command starts the fork server.
DETACH = "STRIPEMARK_DETACH_WORKERS"

if os.environ.pop(DETACH, None) == "1":
    try:
        os.setsid()
    except (AttributeError, OSError):  # no sessions here, or already a session's leader
        pass
