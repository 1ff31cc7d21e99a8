# SPDX-License-Identifier: Apache-2.0
"""Every test runs on the simulated board of board.json, served in this
process by the stand-in client library (test_server.py: by a server of its
own); the package is the one in the source tree. A test that needs another
board runs Python in a child process (run_python)."""
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict, Optional

import pytest

HERE = Path(__file__).resolve().parent
PACKAGE_ROOT = HERE.parent
BOARD = HERE / "board.json"

# The stand-in reads these once, at its first call: the board in this
# process, never a server at the default socket.
os.environ["VYK_JTAG_SIM_BOARD"] = str(BOARD)
os.environ["VYK_JTAG_SERVER"] = "embedded"
sys.path.insert(0, str(PACKAGE_ROOT))
# A runtime folder of this test run's own: its node lock files (and default
# socket) are never those of another run beside it or of the user's.
_RUNTIME = tempfile.TemporaryDirectory(prefix="vyk-test-runtime.")
os.environ["XDG_RUNTIME_DIR"] = _RUNTIME.name


def child_env(**changes: Optional[str]) -> Dict[str, str]:
    """This process's environment with the source package first on the path;
    a change of None removes the variable."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_ROOT)] + [p for p in [env.get("PYTHONPATH")] if p])
    for k, v in changes.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run_python(code: str, *args: str, env: Optional[Dict[str, str]] = None,
               stdin: bytes = b"", timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code, *args], input=stdin,
                          env=env or child_env(), capture_output=True, timeout=timeout)


@pytest.fixture
def board_with(tmp_path):
    """Writes board.json with extra top-level fields (such as "faults") to a
    temporary file and returns its path."""
    def make(**fields) -> str:
        board = json.loads(BOARD.read_text())
        board.update(fields)
        path = tmp_path / "board.json"
        path.write_text(json.dumps(board))
        return str(path)
    return make
