"""The built module files: no plain deployment setting, one exported symbol each."""

import glob
import os
import urllib.parse

import pytest

import velkaron_anpr

from kit.server import BASE_URL, SETTINGS

PKG_DIR = os.path.dirname(velkaron_anpr.__file__)


def test_no_plain_setting_in_built_modules():
    built = glob.glob(os.path.join(PKG_DIR, "*.so")) + glob.glob(os.path.join(PKG_DIR, "*.pyd"))
    assert built
    secrets = [SETTINGS[k].encode() for k in ("base_url", "model_key_first", "model_key_second", "v2_marker")]
    secrets.append(urllib.parse.urlsplit(BASE_URL).netloc.encode())
    for path in built:
        data = open(path, "rb").read()
        for s in secrets:
            assert s not in data and s.decode().encode("utf-16-le") not in data, (path, s)


def test_each_module_exports_only_its_initialiser():
    import shutil
    import subprocess

    if not shutil.which("nm"):
        pytest.skip("nm not available")
    built = glob.glob(os.path.join(PKG_DIR, "*.so"))
    assert built
    for path in built:
        name = os.path.basename(path).split(".")[0]
        out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
        symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert symbols == ["PyInit_" + name], (path, symbols[:5])
