"""Pack a plain model or configuration file into an encrypted model file.

usage: pack_model.py PLAIN OUT.dat [--version 1|2] [--settings FILE]

Version 1 is sealed under the first model key part; version 2 under both
parts joined, begins with the content marker and is bound to the output's
base name (renaming a version-2 file makes it unreadable).
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEV_SETTINGS = os.path.join(ROOT, "deploy", "dev-settings.json")

try:
    import velkaron_tessaly
except ImportError:  # a source checkout without the library installed
    sys.path.insert(0, os.path.join(ROOT, "stand-ins", "velkaron_tessaly"))
    import velkaron_tessaly


def settings_path():
    """The settings file a build reads: $VELKARON_SETTINGS, else the dev file."""
    return os.environ.get("VELKARON_SETTINGS") or DEV_SETTINGS


def load_settings(path=None):
    with open(path or settings_path(), encoding="utf-8") as fh:
        return json.load(fh)


def pack_bytes(plain, base_name, version=1, settings=None):
    """The encrypted content of a model file named ``base_name``."""
    s = settings or load_settings()
    if version == 1:
        return velkaron_tessaly.encrypt_data(plain, s["model_key_first"])
    if version == 2:
        return velkaron_tessaly.encrypt_data(
            plain, s["model_key_first"] + s["model_key_second"],
            base_name=base_name, marker=s["v2_marker"])
    raise ValueError("version must be 1 or 2")


def pack_file(src, dst, version=1, settings=None):
    with open(src, "rb") as fh:
        plain = fh.read()
    data = pack_bytes(plain, os.path.basename(dst), version, settings)
    os.makedirs(os.path.dirname(os.path.abspath(dst)), exist_ok=True)
    with open(dst, "wb") as fh:
        fh.write(data)
    return dst


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("plain")
    ap.add_argument("out")
    ap.add_argument("--version", type=int, choices=(1, 2), default=1)
    ap.add_argument("--settings", default=None, help="default: $VELKARON_SETTINGS, else %s" % DEV_SETTINGS)
    a = ap.parse_args(argv)
    pack_file(a.plain, a.out, a.version, load_settings(a.settings))
    print(a.out)


if __name__ == "__main__":
    main()
