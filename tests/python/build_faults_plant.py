"""A worker preload for the fault tests of whole builds: plants the fault named by
STRIPEMARK_PLANT in the worker that loads it.

    kill-once:FRAGMENT:FLAG  the first worker to write the table of a layer whose name holds
                             FRAGMENT dies (SIGKILL) with the table written to its temporary
                             file, after the layer's ids were written; FLAG marks it done
    kill-always:FRAGMENT     every worker that writes such a table dies so
    slow:SECONDS             every layer's outputs are written SECONDS late
"""

import os
import signal
import time

from stripemark_cli import outputs
from stripemark_cli.atomic import write_atomically as _real

_plant = os.environ.get("STRIPEMARK_PLANT", "")


def _dies(target):
    kind, _, rest = _plant.partition(":")
    if kind not in ("kill-once", "kill-always"):
        return False
    fragment, _, flag = rest.partition(":")
    if fragment not in target.name or not target.name.endswith(".scanlines.csv"):
        return False
    if kind == "kill-always":
        return True
    try:
        os.close(os.open(flag, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return False
    return True


def _planted(target, write):
    if _plant.startswith("slow:"):
        time.sleep(float(_plant.split(":")[1]) / 2)  # twice a layer: its ids and its table
    if _dies(target):
        def then_die(handle):
            write(handle)
            handle.flush()
            os.kill(os.getpid(), signal.SIGKILL)

        return _real(target, then_die)
    return _real(target, write)


outputs.write_atomically = _planted
