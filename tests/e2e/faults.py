"""Preloads the I/O fault shim (tests/faults/io_fault_shim.cpp, built as
NUVRAKV_FAULT_SHIM) into a server and switches its plan while it runs.

A plan is "<EIO|ENOSPC|off> <after> [<write,sync,resize|all> [<path suffix>]]":
after `after` matched calls every matched call on a file whose path ends with
the suffix fails with the error, until the plan changes."""

import os
import subprocess
import unittest

from harness import BINARY, base_env

SHIM = os.environ.get("NUVRAKV_FAULT_SHIM", "")


def _preload():
    """The LD_PRELOAD value: a sanitizer runtime the binary links must come
    first, then the shim."""
    if not SHIM or not os.path.exists(SHIM):
        raise unittest.SkipTest("the I/O fault shim is not built (NUVRAKV_FAULT_SHIM)")
    libs = subprocess.run(["ldd", BINARY], capture_output=True, text=True, check=True).stdout
    runtime = [line.split("=>")[1].split()[0] for line in libs.splitlines()
               if "=>" in line and "libasan" in line.split("=>")[0]]
    return ":".join(runtime + [SHIM])


class Faults:
    """The control and log files of one server's shim, in `directory`."""

    def __init__(self, directory):
        self.control = os.path.join(directory, "fault-plan")
        self.log = os.path.join(directory, "fault-log")
        self.set("off")

    def env(self, **overrides):
        return base_env(LD_PRELOAD=_preload(), NUVRAKV_FAULT_CONTROL=self.control,
                        NUVRAKV_FAULT_LOG=self.log, **overrides)

    def set(self, plan):
        """Replaces the plan; the shim reads it at its next matched call."""
        fresh = self.control + ".new"
        with open(fresh, "w") as f:
            f.write(plan)
        os.replace(fresh, self.control)

    def injected(self):
        """The failures injected so far, one "<call> <path> <error>" each."""
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []
