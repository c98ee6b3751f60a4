"""Runs brannock with the built-in paths redirected, in a private mount namespace.

The built-in engine socket (/var/run/docker.sock) becomes a given socket and /var/log a scratch
directory, so tests can exercise the defaults without touching the host.
"""

import os
import shutil
import subprocess

import pytest

from conftest import BIN

_SCRIPT = (
    "mount -t tmpfs tmpfs /run && touch /run/docker.sock && "
    "mount --bind \"$1\" /run/docker.sock && mount --bind \"$2\" /var/log && "
    "shift 2 && exec \"$@\""
)


def popen_with_default_paths(engine_socket, logdir, args=()):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare for a private mount namespace")
    return subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", _SCRIPT, "sh",
         str(engine_socket), str(logdir), BIN] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
