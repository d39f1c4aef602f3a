"""Serve a directory of model files as the model server.

usage: serve_models.py DIR [--settings FILE]  (default: $VELKARON_SETTINGS, else deploy/dev-settings.json)
       serve_models.py --check-port [--settings FILE]

Listens on the host and port of the settings' base URL and serves DIR under
its path: HEAD and GET answer with Content-Length and Last-Modified. With
--check-port it only checks that the port is free (before a build embeds it),
and exits with the reason when it is not.
"""

import argparse
import email.utils
import errno
import http.server
import os
import posixpath
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SETTINGS = os.path.join(os.path.dirname(HERE), "deploy", "dev-settings.json")


class ModelRequestHandler(http.server.BaseHTTPRequestHandler):
    """Serves files of ``server.root`` under ``server.prefix``."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet by default
        if getattr(self.server, "verbose", False):
            super().log_message(fmt, *args)

    def resolve(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        if not path.startswith(self.server.prefix):
            return None
        rel = posixpath.normpath(path[len(self.server.prefix):])
        if rel.startswith("..") or rel.startswith("/") or rel in ("", "."):
            return None
        full = os.path.join(self.server.root, *rel.split("/"))
        return full if os.path.isfile(full) else None

    def headers_for(self, full):
        st = os.stat(full)
        return {
            "Content-Type": "application/octet-stream",
            "Content-Length": str(st.st_size),
            "Last-Modified": email.utils.formatdate(st.st_mtime, usegmt=True),
        }

    def answer(self, body):
        full = self.resolve()
        if full is None:
            self.send_error(404, "Not Found")
            return
        self.send_response(200)
        for k, v in self.headers_for(full).items():
            self.send_header(k, v)
        self.end_headers()
        if body:
            with open(full, "rb") as fh:
                while True:
                    chunk = fh.read(1 << 16)
                    if not chunk:
                        break
                    self.wfile.write(chunk)

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)


def make_server(root, base_url, handler=ModelRequestHandler):
    u = urllib.parse.urlsplit(base_url)
    address = (u.hostname, u.port or 80)
    try:
        srv = http.server.ThreadingHTTPServer(address, handler)
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        raise OSError(e.errno, "%s:%d is already in use (another test run, or a demo server still running?): "
                      "stop that process, or build and serve with a settings file whose base_url names a "
                      "free port (VELKARON_SETTINGS=FILE, see the README)" % address) from None
    srv.daemon_threads = True
    srv.root = os.path.abspath(root)
    srv.prefix = u.path if u.path.endswith("/") else u.path + "/"
    return srv


class BackgroundServer:
    """Serves ``root`` on ``base_url`` from a daemon thread; ``put`` places files there."""

    def __init__(self, root, base_url, handler=ModelRequestHandler):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.httpd = make_server(root, base_url, handler)
        self.reset()
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def reset(self):
        """Called before the first request is served (a subclass sets its switches)."""

    def path(self, file_name):
        return os.path.join(self.root, *file_name.split("/"))

    def put(self, file_name, data, mtime=None):
        """Place ``data`` (already encrypted, or any bytes) under ``file_name``."""
        p = self.path(file_name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as fh:
            fh.write(data)
        if mtime is not None:
            os.utime(p, (mtime, mtime))
        return p

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def main(argv=None):
    import json

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("root", nargs="?")
    ap.add_argument("--settings", default=os.environ.get("VELKARON_SETTINGS") or DEFAULT_SETTINGS)
    ap.add_argument("--check-port", action="store_true", help="only check that the port is free")
    a = ap.parse_args(argv)
    if not a.check_port and a.root is None:
        ap.error("DIR is required")
    with open(a.settings, encoding="utf-8") as fh:
        base = json.load(fh)["base_url"]
    if a.check_port:
        try:
            make_server(".", base).server_close()
        except OSError as e:
            raise SystemExit("%s: %s" % (os.path.basename(sys.argv[0]), e.strerror or e))
        return
    srv = make_server(a.root, base)
    srv.verbose = True
    print("serving %s on %s" % (srv.root, base), flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
