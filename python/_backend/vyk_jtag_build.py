# SPDX-License-Identifier: Apache-2.0
"""The package's build backend (PEP 517 and PEP 660), with the standard
library only, so that `pip install ./python` works in a plain virtual
environment with no network: there is nothing to fetch for the build.

The package is pure Python: a wheel is the vyk_jtag folder and its
metadata, read from pyproject.toml's [project] table.
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from typing import Any, Dict, List, Optional, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "vyk_jtag"
LICENSE_PLACES = [os.path.join(ROOT, "LICENSE"), os.path.join(ROOT, os.pardir, "LICENSE")]


def _project() -> Dict[str, Any]:
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        text = f.read().decode("utf-8")
    try:
        import tomllib
    except ImportError:  # before Python 3.11: the plain keys this file uses
        project: Dict[str, Any] = {}
        body = text.split("[project]", 1)[1].split("\n[", 1)[0]
        for key, value in re.findall(r'^([a-z-]+) = "([^"]*)"$', body, re.M):
            project[key] = value
        lic = re.search(r'^license = \{text = "([^"]*)"\}$', body, re.M)
        if lic:
            project["license"] = {"text": lic.group(1)}
        project["classifiers"] = re.findall(r'"([^"]+ :: [^"]+)"', body)
        return project
    return dict(tomllib.loads(text)["project"])


def _license() -> Optional[bytes]:
    for place in LICENSE_PLACES:
        if os.path.isfile(place):
            with open(place, "rb") as f:
                return f.read()
    return None


def _metadata(p: Dict[str, Any]) -> bytes:
    lines = ["Metadata-Version: 2.1", f"Name: {p['name']}", f"Version: {p['version']}"]
    if "description" in p:
        lines.append(f"Summary: {p['description']}")
    if "requires-python" in p:
        lines.append(f"Requires-Python: {p['requires-python']}")
    if "license" in p and "text" in p["license"]:
        lines.append(f"License: {p['license']['text']}")
    lines += [f"Classifier: {c}" for c in p.get("classifiers", [])]
    return ("\n".join(lines) + "\n").encode("utf-8")


def _dist_info(p: Dict[str, Any]) -> str:
    return f"{p['name']}-{p['version']}.dist-info"


def _package_files() -> List[Tuple[str, bytes]]:
    files = []
    folder = os.path.join(ROOT, PACKAGE)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(folder, name), "rb") as f:
                files.append((f"{PACKAGE}/{name}", f.read()))
    return files


def _wheel(wheel_directory: str, contents: List[Tuple[str, bytes]]) -> str:
    p = _project()
    info = _dist_info(p)
    entries = list(contents)
    entries.append((f"{info}/METADATA", _metadata(p)))
    entries.append((f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: vyk_jtag_build\n"
                                     b"Root-Is-Purelib: true\nTag: py3-none-any\n"))
    licence = _license()
    if licence is not None:
        entries.append((f"{info}/LICENSE", licence))
    record = []
    for path, data in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    entries.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    name = f"{p['name']}-{p['version']}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in entries:
            z.writestr(zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0)), data)
    return name


# ---- the hooks ----

def get_requires_for_build_wheel(config_settings: Any = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Any = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Any = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Any = None,
                metadata_directory: Optional[str] = None) -> str:
    return _wheel(wheel_directory, _package_files())


def build_editable(wheel_directory: str, config_settings: Any = None,
                   metadata_directory: Optional[str] = None) -> str:
    # A path entry for the source folder: edits take effect with no reinstall.
    return _wheel(wheel_directory, [(f"__editable__.{PACKAGE}.pth", (ROOT + "\n").encode())])


def build_sdist(sdist_directory: str, config_settings: Any = None) -> str:
    p = _project()
    base = f"{p['name']}-{p['version']}"
    files = [("pyproject.toml", os.path.join(ROOT, "pyproject.toml")),
             ("_backend/vyk_jtag_build.py", os.path.abspath(__file__))]
    files += [(path, os.path.join(ROOT, path)) for path, _ in _package_files()]
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as t:
        for arc, path in files:
            t.add(path, arcname=f"{base}/{arc}")
        extra = [("PKG-INFO", _metadata(p))]
        licence = _license()
        if licence is not None:
            extra.append(("LICENSE", licence))
        for arc, data in extra:
            member = tarfile.TarInfo(f"{base}/{arc}")
            member.size = len(data)
            member.mode = 0o644
            t.addfile(member, io.BytesIO(data))
    return name
