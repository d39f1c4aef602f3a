"""A real model server on 127.0.0.1 with switches for the faults tests need."""

import os
import shutil
import threading

import serve_models
from pack_model import load_settings

# The settings the build under test embeds ($VELKARON_SETTINGS, else the dev file).
SETTINGS = load_settings()
BASE_URL = SETTINGS["base_url"]


# What a captive portal or a misconfigured proxy answers with status 200.
PORTAL_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Sign in</title></head>"
               b"<body><p>Please sign in to use this network.</p></body></html>\n")


class FaultyHandler(serve_models.ModelRequestHandler):
    def flush_headers(self):
        gap = self.server.trickle.get(self.command)
        if not gap or not getattr(self, "_headers_buffer", None):
            super().flush_headers()
            return
        # The status line and headers a byte at a time, until done or released.
        data, self._headers_buffer = b"".join(self._headers_buffer), []
        release = self.server.stall_release
        for i in range(len(data)):
            if release.wait(gap):
                self.close_connection = True
                return
            self.wfile.write(data[i:i + 1])
            self.wfile.flush()

    def answer(self, body):
        srv = self.server
        srv.requests.append((self.command, self.path))
        status = srv.status.get(self.command) if isinstance(srv.status, dict) else srv.status
        if status:
            self.send_error(status)
            return
        if self.command in srv.html:
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(PORTAL_PAGE)))
            self.end_headers()
            if body:
                self.wfile.write(PORTAL_PAGE)
            return
        full = self.resolve()
        if full is None:
            self.send_error(404, "Not Found")
            return
        headers = self.headers_for(full)
        if srv.last_modified is not None:
            headers["Last-Modified"] = srv.last_modified
        if srv.no_last_modified:
            del headers["Last-Modified"]
        if srv.content_length is not None:
            headers["Content-Length"] = str(srv.content_length)
        if srv.no_content_length:
            del headers["Content-Length"]
        head_overrides = srv.head_headers if self.command == "HEAD" else {}
        headers.update(head_overrides)
        self.send_response(200)
        for k, v in headers.items():
            self.send_header(k, v)
        if srv.no_content_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if not body:
            return
        if srv.body_gate is not None:
            srv.body_gate.wait(timeout=60)
        with open(full, "rb") as fh:
            data = fh.read()
        if srv.stall_after is not None:
            # Part of the body, then silence until the test releases it.
            self.wfile.write(data[: srv.stall_after])
            self.wfile.flush()
            srv.stall_release.wait(timeout=60)
            self.close_connection = True
            return
        if srv.drop_after is not None:
            self.wfile.write(data[: srv.drop_after])
            self.wfile.flush()
            self.close_connection = True
            return
        if srv.drip is not None:
            (size, gap), release = srv.drip, srv.stall_release
            for i in range(0, len(data), size):
                if i:
                    release.wait(gap)
                self.wfile.write(data[i:i + size])
                self.wfile.flush()
            return
        self.wfile.write(data)


class ModelServer(serve_models.BackgroundServer):
    """Serves ``root`` on the build's base URL in a background thread.

    Switches (reset by ``reset``):
      status            int, or {"HEAD": 404} per method: answer with that error
      html              methods ("GET", "HEAD") answered with 200 and an HTML page
                        (PORTAL_PAGE, no Last-Modified) instead of the file
      no_last_modified  send no Last-Modified header
      last_modified     send this Last-Modified value instead of the file's
      content_length    announce this Content-Length instead of the real one
      no_content_length send no Content-Length (body ends with the connection)
      drop_after        send only this many body bytes, then close
      head_headers      extra or replaced headers for HEAD answers only
      body_gate         a threading.Barrier every GET waits at before its body
      stall_after       send only this many body bytes, then wait for
                        ``stall_release`` (a threading.Event) and close
      trickle           {"HEAD": seconds}: the status line and headers of answers
                        to that method a byte at a time, this far apart (until
                        ``stall_release``)
      drip              (bytes, seconds): a slow but live body, in pieces of that
                        many bytes this far apart
    ``requests`` records (method, path) of every request.
    """

    def __init__(self, root):
        super().__init__(root, BASE_URL, FaultyHandler)

    def reset(self):
        h = self.httpd
        h.status = None
        h.html = ()
        h.no_last_modified = False
        h.last_modified = None
        h.content_length = None
        h.no_content_length = False
        h.drop_after = None
        h.head_headers = {}
        h.body_gate = None
        h.stall_after = None
        h.trickle = {}
        h.drip = None
        stalled = getattr(h, "stall_release", None)
        if stalled is not None:
            stalled.set()  # let a stalled answer of the last test finish
        h.stall_release = threading.Event()
        h.requests = []

    def __getattr__(self, name):
        return getattr(self.httpd, name)

    def set(self, **switches):
        for k, v in switches.items():
            if not hasattr(self.httpd, k):
                raise AttributeError(k)
            setattr(self.httpd, k, v)

    def clear_files(self):
        for entry in os.listdir(self.root):
            p = os.path.join(self.root, entry)
            shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
