"""Write the test build's settings: the dev settings on a port of this checkout's own.

usage: python tests/kit/port_settings.py OUT.json

The test build embeds OUT's base URL and the test kit serves on it, so two test
runs on one machine never share a port. An existing OUT is kept while its port
is free, so repeated runs reuse the same build.
"""

import json
import os
import socket
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
DEV = os.path.join(HERE, "..", "..", "deploy", "dev-settings.json")


def port_free(host, port):
    with socket.socket() as s:
        try:
            s.bind((host, port))
        except OSError:
            return False
    return True


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def main(out):
    with open(DEV, encoding="utf-8") as fh:
        settings = json.load(fh)
    u = urllib.parse.urlsplit(settings["base_url"])
    try:
        with open(out, encoding="utf-8") as fh:
            old = json.load(fh)
        port = urllib.parse.urlsplit(old["base_url"]).port
        same = all(old.get(k) == v for k, v in settings.items() if k not in ("base_url", "comment"))
        if same and port and port_free(u.hostname, port):
            return
    except (OSError, ValueError, KeyError):
        pass
    settings["base_url"] = u._replace(netloc="%s:%d" % (u.hostname, free_port(u.hostname))).geturl()
    settings["comment"] = "Test build settings: the dev settings on this checkout's own port."
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "w", encoding="utf-8") as fh:
        json.dump(settings, fh, indent=2)


if __name__ == "__main__":
    main(sys.argv[1])
