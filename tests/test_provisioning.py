"""Model provisioning: cache, fetch, progress line, download functions, decryption.

Everything goes through the real model server on 127.0.0.1 with HOME in a
temporary folder. A download is meant to succeed only with a real model file:
the cache takes nothing else.
"""

import os
import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import velkaron_anpr
import velkaron_tessaly
from velkaron_anpr import velkaron_anpr_p as p

from kit import models

PRE, END = "\x1b[96m[DOWNLOAD] ", "\x1b[0m"
NAME = "small_640p_fp32"
FILE = "velkaron_anpr_d_v14_small_640p_fp32.dat"
LM = "Tue, 01 Dec 2026 10:00:00 GMT"
LM_OLD = "Mon, 30 Nov 2026 09:00:00 GMT"
BIG = 5_500_000
DET14 = "Download failed (dadmv14)"
ROOT = pathlib.Path(__file__).resolve().parent.parent
# Where this run imports the package from (the source tree or an installation).
PKG_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(velkaron_anpr.__file__)))


def packed(name=FILE, plain=b"plain model bytes", version=1):
    return models.pack(plain, name, version)


OLD = packed(plain=b"old model " * 80)
NEW = packed(plain=b"new model " * 120)
PACKING = len(packed(plain=b""))  # what a version-1 file adds to its plain content


def model_of_size(size, fill=b"\x01"):
    """A real model file of exactly ``size`` bytes."""
    return packed(plain=fill * (size - PACKING))


def messages(out):
    """The console lines of a fetch, without colour and tag."""
    return re.findall(re.escape(PRE) + "(.*?)" + re.escape(END) + "\n", out)


def fetch():
    return p.download_anpr_detector_v14_model(NAME)


def methods(server):
    return [m for m, _ in server.requests]


def leftovers(cache_dir):
    """Files in the cache that are neither a model file nor a sidecar."""
    found = []
    for dirpath, _, files in os.walk(cache_dir):
        found += [f for f in files if not (f.endswith(".dat") or f.endswith(".last_modified"))]
    return found


@pytest.fixture
def clock(monkeypatch):
    """Replaces the module's `time` with a clock that answers the given readings."""

    def use(*readings):
        seq = list(readings)
        monkeypatch.setattr(p, "time", types.SimpleNamespace(time=lambda: seq.pop(0) if len(seq) > 1 else seq[0]))

    return use


@pytest.fixture
def verbose(monkeypatch):
    monkeypatch.setenv("VELKARON_VERBOSE", "1")


def cache(cache_dir, data=None, sidecar=None, name=FILE):
    path = cache_dir / name
    path.parent.mkdir(parents=True, exist_ok=True)
    if data is not None:
        path.write_bytes(data)
    if sidecar is not None:
        (cache_dir / (name + ".last_modified")).write_text(sidecar)
    return path


# ------------------------------------------------------------ module setup --
def test_module_attributes_in_order_and_all():
    names = [n for n in vars(p) if not n.startswith("__") or n == "__all__"]
    assert names == ["os", "urllib", "time", "sys", "_ProgressBar", "zv_tessaly", "__all__",
                     "download_anpr_ocr_v15_model", "decrypt_file", "download_anpr_detector_model",
                     "download_anpr_ocr_model", "download_anpr_detector_v14_model", "download_anpr_ocr_v14_model"]
    assert p.__all__ == ["decrypt_file", "download_anpr_detector_model", "download_anpr_detector_v14_model",
                         "download_anpr_ocr_model", "download_anpr_ocr_v14_model"]
    assert p.zv_tessaly is velkaron_tessaly.zv_tessaly
    assert hasattr(p.urllib, "request") and hasattr(p.urllib, "error")
    ns = {}
    exec("from velkaron_anpr.velkaron_anpr_p import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(p.__all__)
    assert not any("EMBEDDED" in n or "internal" in n for n in dir(p))


def test_progress_bar_is_a_plain_class():
    cls = p._ProgressBar
    assert type(cls) is type and cls.__bases__ == (object,) and cls.__module__ == p.__name__
    bar = cls(10, "B", False, "x")
    assert (bar.total, bar.current, bar.desc) == (10, 0, "x")
    bar.extra = 1  # an ordinary instance
    with pytest.raises(TypeError):
        bar.update()
    with pytest.raises(TypeError):
        cls(1, 2, 3, 4, 5)
    with pytest.raises(AttributeError):  # any self, as for a Python function
        cls.update(None, 1)


@pytest.mark.parametrize("setup", [
    "sys.modules['velkaron_tessaly'] = None",
    "sys.modules['velkaron_tessaly'] = types.ModuleType('velkaron_tessaly')",
    "m = types.ModuleType('velkaron_tessaly'); m.__file__ = '/opt/lib/tessaly.so'; sys.modules['velkaron_tessaly'] = m",
])
def test_import_fails_without_the_decryption_library(setup):
    """The very ImportError the from-import statement raises, unwrapped; no module left behind."""
    code = textwrap.dedent(f"""
        import sys, types
        {setup}
        def failure(statement):
            try:
                exec(statement, {{}})
            except ImportError as e:
                return (type(e).__name__, str(e), e.name, e.path, e.__cause__)
        print(failure('import velkaron_anpr.velkaron_anpr_p'), 'velkaron_anpr.velkaron_anpr_p' in sys.modules)
        print(failure('from velkaron_tessaly import zv_tessaly'), False)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=PKG_PARENT), check=True).stdout
    ours, statement = out.splitlines()
    assert ours == statement and "Error" in ours and ours.endswith("None) False")


# ----------------------------------------------------------- progress line --
@pytest.mark.parametrize("total,updates,expected", [
    (0, [8192, 8192], "\rf: 0.0 MB\rf: 0.0 MB"),
    (-5, [3 * 1048576], "\rf: 3.0 MB"),
    (1000, [600, 600], "\rf: 0.0/0.0 MB (60%)\rf: 0.0/0.0 MB (120%)"),
    (1048576, [10485, 1, 1048576 - 10486], "\rf: 0.0/1.0 MB (0%)\rf: 0.0/1.0 MB (1%)\rf: 1.0/1.0 MB (100%)"),
    (1048576, [1048575], "\rf: 1.0/1.0 MB (99%)"),
])
def test_progress_line(capsys, total, updates, expected):
    bar = p._ProgressBar(total=total, desc="f")
    assert capsys.readouterr().out == ""
    for n in updates:
        bar.update(n=n)
    bar.close()
    assert capsys.readouterr().out == expected + "\n"
    assert bar.current == sum(updates)


def test_progress_figures_match_python_formatting(capsys):
    """Odd multiples of 262144 bytes are exact ties in tenths of a MB (rounded half to even)."""
    counts = [c + d for m in range(0, 41) for c in [262144 * m] for d in (-1, 0, 1) if c + d >= 0]
    counts += [2**53 - 1, 2**53, 2**53 + 1, 10**17, 2**70]
    for total in (0, 3 * 2**40):
        for c in counts:
            bar = p._ProgressBar(total=total, desc="d")
            bar.update(c)
            mb = f"{c / 1048576:.1f}"
            want = f"\rd: {mb}/{total / 1048576:.1f} MB ({c * 100 // total}%)" if total else f"\rd: {mb} MB"
            assert capsys.readouterr().out == want, c
    # Counts that fit separately but whose sum (and its percentage product) is larger.
    for a, b in [(2**56, 2**56), (-2**56, -2**56), (2**56, 1)]:
        bar = p._ProgressBar(total=7, desc="d")
        bar.update(a)
        capsys.readouterr()
        bar.update(b)
        c = a + b
        assert capsys.readouterr().out == f"\rd: {c / 1048576:.1f}/{7 / 1048576:.1f} MB ({c * 100 // 7}%)"


def test_progress_line_writes_to_the_current_stdout(monkeypatch):
    import io

    buf = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buf)
    bar = p._ProgressBar()
    bar.close()
    bar.update(1.5)
    assert buf.getvalue() == "\n\r: 0.0 MB" and bar.current == 1.5


# ------------------------------------------------------------ console lines --
def test_first_fetch_lines_and_figures(server, home, cache_dir, verbose, clock, capsys):
    server.put(FILE, model_of_size(BIG))
    server.set(last_modified=LM)
    clock(100.0, 102.5)
    path = fetch()
    out = capsys.readouterr().out
    assert messages(out) == [
        "Processing: " + FILE,
        "File not cached locally",
        "File not found locally, must download",
        "Server file: 5.0 MB",
        "Downloading from server...",
        "✓ Download complete: 5.2 MB in 2.50 seconds",
        "Speed: 2.1 MB/s",
    ]
    progress = out.split(PRE + "Downloading from server..." + END + "\n")[1].split(PRE)[0]
    redraws = progress.rstrip("\n").split("\r")[1:]
    assert len(redraws) == -(-BIG // 8192) and progress.endswith("\n")
    assert redraws[0] == FILE + ": 0.0/5.2 MB (0%)" and redraws[-1] == FILE + ": 5.2/5.2 MB (100%)"
    assert path == str(cache_dir / FILE) and os.path.getsize(path) == BIG
    assert (cache_dir / (FILE + ".last_modified")).read_text() == LM
    assert sorted(os.listdir(cache_dir)) == [FILE, FILE + ".last_modified"]
    assert methods(server) == ["HEAD", "GET"]

    # The same copy again: up to date after one HEAD.
    server.requests.clear()
    clock(7.0, 7.25)
    assert fetch() == path
    assert messages(capsys.readouterr().out) == [
        "Processing: " + FILE,
        "Found cached file: " + FILE + " (5.0 MB)",
        "Checking server for updates...",
        "Server check took 0.25 seconds",
        "Server: size=5.0 MB, last-modified=Tue, 01 Dec 2026 10:...",
        "Local: last-modified=Tue, 01 Dec 2026 10:...",
        "✓ File is up to date, using cached version",
    ]
    assert methods(server) == ["HEAD"]


def test_size_match_without_sidecar_lines(server, home, cache_dir, verbose, clock, capsys):
    server.put(FILE, b"\x02" * BIG)
    server.set(last_modified="short")
    cache(cache_dir, b"\x03" * BIG)
    clock(1.0, 1.004)
    assert fetch() == str(cache_dir / FILE)
    assert messages(capsys.readouterr().out) == [
        "Processing: " + FILE,
        "Found cached file: " + FILE + " (5.0 MB)",
        "Checking server for updates...",
        "Server check took 0.00 seconds",
        "Server: size=5.0 MB, last-modified=short...",
        "No timestamp file, comparing sizes...",
        "✓ Size matches (5.0 MB), assuming up to date",
    ]
    assert (cache_dir / FILE).read_bytes() == b"\x03" * BIG
    assert (cache_dir / (FILE + ".last_modified")).read_text() == "short"


def test_offline_fallback_lines(server, home, cache_dir, verbose, capsys):
    server.put(FILE, NEW)
    server.set(status=503)
    cache(cache_dir, OLD, sidecar=LM_OLD)
    assert fetch() == str(cache_dir / FILE)
    assert messages(capsys.readouterr().out) == [
        "Processing: " + FILE,
        "Found cached file: " + FILE + " (0.0 MB)",
        "Checking server for updates...",
        "Server unreachable: HTTP Error 503: Service Unavailable",
        "✓ Using cached file (offline mode)",
    ]


def test_download_without_content_length(server, home, cache_dir, verbose, clock, capsys):
    server.put(FILE, NEW)
    server.set(no_content_length=True, no_last_modified=True)
    clock(3.0, 4.0)
    fetch()
    out = capsys.readouterr().out
    assert "\r" + FILE + ": 0.0 MB\n" in out
    assert messages(out)[-2:] == ["✓ Download complete: 0.0 MB in 1.00 seconds", "Speed: 0.0 MB/s"]
    assert (cache_dir / FILE).read_bytes() == NEW
    assert not (cache_dir / (FILE + ".last_modified")).exists()


@pytest.mark.parametrize("readings,seconds,speed", [
    ((5.0,), "0.00", "inf"),            # a coarse clock: no time at all
    ((5.0, 4.0), "-1.00", "-5.2"),      # a clock set back during the download
])
def test_odd_elapsed_time_is_still_a_finished_download(server, home, cache_dir, verbose, clock, capsys, readings,
                                                       seconds, speed):
    server.put(FILE, model_of_size(BIG, b"\x04"))
    clock(*readings)
    assert fetch() == str(cache_dir / FILE)
    assert messages(capsys.readouterr().out)[-2:] == [
        "✓ Download complete: 5.2 MB in %s seconds" % seconds, "Speed: %s MB/s" % speed]


@pytest.mark.parametrize("level", ["0", "-3", "abc", " 0 "])
def test_silent_fetch_still_shows_progress(server, home, monkeypatch, capsys, level):
    server.put(FILE, NEW)
    monkeypatch.setenv("VELKARON_VERBOSE", level)
    fetch()
    assert capsys.readouterr().out == "\r" + FILE + ": 0.0/0.0 MB (100%)\n"


CONSOLE_CHILD = textwrap.dedent("""
    import os, sys
    from velkaron_anpr import velkaron_anpr_p as p
    {setup}
    paths = [p.download_anpr_detector_v14_model(n) for n in ({update!r}, {first!r})]
    sys.stderr.write(repr([(x, p.decrypt_file(x)) for x in paths]))
    sys.stderr.flush()
    os._exit(0)  # interpreter exit would flush the broken stdout once more
""")


@pytest.mark.parametrize("setup,stdout", [
    ("sys.stdout = None", None),
    ("sys.stdout.close()", None),
    ("", "/dev/full"),
], ids=["none", "closed", "full"])
def test_console_never_fails_a_download(server, home, cache_dir, setup, stdout):
    """Console lines and the progress line are best-effort: a first fetch and an update both land."""
    first_name = "small_320p_fp16"
    first = "velkaron_anpr_d_v14_%s.dat" % first_name
    server.put(FILE, BODY)
    server.put(first, packed(first, b"first model" * 2000))
    server.set(last_modified=LM)
    cache(cache_dir, OLD, sidecar=LM_OLD)
    code = CONSOLE_CHILD.format(setup=setup, update=NAME, first=first_name)
    env = dict(os.environ, PYTHONPATH=PKG_PARENT, VELKARON_VERBOSE="1")
    with open(stdout or os.devnull, "w") as out:
        proc = subprocess.run([sys.executable, "-c", code], env=env, stdout=out, stderr=subprocess.PIPE,
                              text=True, timeout=120)
    assert proc.stderr == repr([(str(cache_dir / FILE), BODY_PLAIN), (str(cache_dir / first), b"first model" * 2000)])
    assert (cache_dir / (FILE + ".last_modified")).read_text() == LM
    assert methods(server) == ["HEAD", "GET", "HEAD", "GET"]


def test_environment_is_read_through_the_module_os(server, home, cache_dir, monkeypatch):
    fake_os = types.ModuleType("os")
    fake_os.__dict__.update(vars(os))
    fake_os.environ = dict(os.environ, VELKARON_ANPR_SKIP_UPDATE="1")
    monkeypatch.setattr(p, "os", fake_os)
    server.put(FILE, NEW)
    cache(cache_dir, OLD)
    assert fetch() == str(cache_dir / FILE)
    assert server.requests == []


@pytest.mark.parametrize("var", ["VELKARON_VERBOSE", "VELKARON_ANPR_SKIP_UPDATE"])
def test_environment_integer_out_of_range_fails_the_fetch(server, home, monkeypatch, var):
    server.put(FILE, NEW)
    monkeypatch.setenv(var, "2147483648")
    with pytest.raises(ValueError, match=r"^Download failed \(dadmv14\)$"):
        fetch()
    assert server.requests == []


# ----------------------------------------------------- state and lifecycle --
HUGE = "huge"  # a sparse copy of 2 GiB, whose size does not fit the size field

STATES = [
    # id, local copy, sidecar, server switches, env skip, requests, ok, copy after, sidecar after
    ("missing", None, None, {}, None, ["HEAD", "GET"], True, NEW, LM),
    ("empty", b"", None, {}, None, ["HEAD", "GET"], True, NEW, LM),
    ("empty-offline", b"", None, {"status": 503}, None, ["HEAD"], False, b"", None),
    ("unreadable-size", HUGE, None, {}, None, ["HEAD", "GET"], True, NEW, LM),
    ("sidecar-equal", OLD, LM, {}, None, ["HEAD"], True, OLD, LM),
    ("sidecar-padded", OLD, "  " + LM + "\n", {}, None, ["HEAD"], True, OLD, "  " + LM + "\n"),
    ("sidecar-differs", OLD, LM_OLD, {}, None, ["HEAD", "GET"], True, NEW, LM),
    ("sidecar-offline", OLD, LM_OLD, {"status": 503}, None, ["HEAD"], True, OLD, LM_OLD),
    ("sidecar-server-stopped-lm", OLD, LM_OLD, {"no_last_modified": True}, None, ["HEAD", "GET"], True, NEW,
     LM_OLD),
    ("no-sidecar-size-match", b"x" * len(NEW), None, {}, None, ["HEAD"], True, b"x" * len(NEW), LM),
    ("no-sidecar-size-match-no-lm", b"x" * len(NEW), None, {"no_last_modified": True}, None, ["HEAD"], True,
     b"x" * len(NEW), None),
    ("no-sidecar-size-differs", OLD, None, {}, None, ["HEAD", "GET"], True, NEW, LM),
    ("no-sidecar-offline", OLD, None, {"status": 500}, None, ["HEAD"], True, OLD, None),
    ("head-too-large-update", OLD, None, {"head_headers": {"Content-Length": "2147483648"}}, None, ["HEAD"], True,
     OLD, None),
    ("head-too-large-first", None, None, {"head_headers": {"Content-Length": "2147483648"}}, None, ["HEAD"], False,
     None, None),
    ("skip-negative", OLD, None, {}, "-1", [], True, OLD, None),
    ("skip-without-copy", None, None, {}, "7", ["HEAD", "GET"], True, NEW, LM),
    ("skip-empty-copy", b"", None, {}, "1", ["HEAD", "GET"], True, NEW, LM),
]


@pytest.mark.parametrize("local,sidecar,switches,skip,reqs,ok,after,sidecar_after",
                         [s[1:] for s in STATES], ids=[s[0] for s in STATES])
def test_state_and_lifecycle(server, home, cache_dir, monkeypatch, local, sidecar, switches, skip, reqs, ok, after,
                             sidecar_after):
    server.put(FILE, NEW)
    server.set(last_modified=LM, **switches)
    if skip is not None:
        monkeypatch.setenv("VELKARON_ANPR_SKIP_UPDATE", skip)
    path = cache(cache_dir, None if local is HUGE else local, sidecar)
    if local is HUGE:
        with open(path, "wb") as fh:
            fh.truncate(2**31)
    if ok:
        assert fetch() == str(path)
    else:
        with pytest.raises(ValueError, match=r"^Download failed \(dadmv14\)$"):
            fetch()
    assert methods(server) == reqs
    if after is None:
        assert not path.exists()
    else:
        assert path.read_bytes() == after
    side = cache_dir / (FILE + ".last_modified")
    assert (side.read_text() if side.exists() else None) == sidecar_after
    assert leftovers(cache_dir) == []


@pytest.mark.parametrize("sizes_match", [True, False], ids=["sizes-match", "sizes-differ"])
@pytest.mark.parametrize("kind", ["not-utf8", "folder"])
def test_unreadable_sidecar_counts_as_none(server, home, cache_dir, verbose, capsys, kind, sizes_match):
    server.put(FILE, NEW)
    server.set(last_modified=LM)
    cache(cache_dir, NEW if sizes_match else OLD)
    side = cache_dir / (FILE + ".last_modified")
    if kind == "folder":
        side.mkdir()
    else:
        side.write_bytes(b"\xff\xfe Tue, 01 Dec")
    assert fetch() == str(cache_dir / FILE)
    msgs = messages(capsys.readouterr().out)
    assert msgs[5] == "No timestamp file, comparing sizes..."
    assert msgs[6] == ("✓ Size matches (0.0 MB), assuming up to date" if sizes_match
                       else "⚠ Size mismatch (local: 0.0 MB, server: 0.0 MB)")
    assert methods(server) == (["HEAD"] if sizes_match else ["HEAD", "GET"])
    assert (cache_dir / FILE).read_bytes() == NEW
    # A file is rewritten; a folder can't be replaced and stays, without failing the fetch.
    assert side.is_dir() if kind == "folder" else side.read_text() == LM
    assert leftovers(cache_dir) == []


def test_sidecar_that_cannot_be_written(server, home, cache_dir, monkeypatch, verbose, capsys):
    """A full disk: the checked download stands, and no empty or stale sidecar is left."""
    import builtins
    import errno

    class FullDisk:
        def __init__(self, fh):
            self.fh = fh

        def write(self, text):
            raise OSError(errno.ENOSPC, "No space left on device")

        def close(self):
            self.fh.close()

    def full_disk_open(path, mode="r", *args, **kwargs):
        fh = builtins.open(path, mode, *args, **kwargs)
        return FullDisk(fh) if ".last_modified" in str(path) and "r" not in mode else fh

    server.put(FILE, NEW)
    server.set(last_modified=LM)
    cache(cache_dir, OLD, sidecar=LM_OLD)
    monkeypatch.setattr(p, "open", full_disk_open, raising=False)
    assert fetch() == str(cache_dir / FILE)
    msgs = messages(capsys.readouterr().out)
    assert msgs[-2].startswith("✓ Download complete: ") and not any(m.startswith("Download error") for m in msgs)
    assert (cache_dir / FILE).read_bytes() == NEW
    assert not (cache_dir / (FILE + ".last_modified")).exists()
    assert leftovers(cache_dir) == []
    # Without a sidecar, the next check compares sizes (and may write one).
    assert fetch() == str(cache_dir / FILE)
    assert "✓ Size matches (0.0 MB), assuming up to date" in messages(capsys.readouterr().out)
    monkeypatch.delattr(p, "open")
    assert fetch() == str(cache_dir / FILE)
    assert (cache_dir / (FILE + ".last_modified")).read_text() == LM
    assert methods(server) == ["HEAD", "GET", "HEAD", "HEAD"]


def test_white_space_around_last_modified_is_no_new_version(server, home, cache_dir):
    server.put(FILE, NEW)
    server.set(last_modified=LM + " ")
    for _ in range(3):
        assert fetch() == str(cache_dir / FILE)
    assert methods(server) == ["HEAD", "GET", "HEAD", "HEAD"]
    assert (cache_dir / (FILE + ".last_modified")).read_text() == LM


@pytest.mark.parametrize("kind", ["fifo", "oversized"])
def test_sidecar_that_is_not_a_small_regular_file_counts_as_none(server, home, cache_dir, kind):
    """A FIFO would block the check for good; a file larger than any date is not read."""
    server.put(FILE, NEW)
    server.set(last_modified=LM)
    cache(cache_dir, NEW)
    side = cache_dir / (FILE + ".last_modified")
    if kind == "fifo":
        os.mkfifo(side)
    else:
        side.write_text(LM + " " * 8192)
    env = dict(os.environ, PYTHONPATH=PKG_PARENT, VELKARON_VERBOSE="1")
    out = subprocess.run([sys.executable, "-c", CHILD_FETCH], env=env, stdout=subprocess.PIPE, text=True,
                         timeout=60).stdout
    assert messages(out)[5:7] == ["No timestamp file, comparing sizes...",
                                  "✓ Size matches (0.0 MB), assuming up to date"]
    assert out.endswith(str(cache_dir / FILE) + "\n")
    assert methods(server) == ["HEAD"]
    assert side.read_text() == LM


def test_head_error_status_during_update(server, home, cache_dir, verbose, capsys):
    server.put(FILE, NEW)
    server.set(status={"HEAD": 404})
    cache(cache_dir, OLD, sidecar=LM_OLD)
    assert fetch() == str(cache_dir / FILE)
    assert messages(capsys.readouterr().out)[-2:] == [
        "Server unreachable: HTTP Error 404: Not Found", "✓ Using cached file (offline mode)"]
    assert methods(server) == ["HEAD"]


def test_update_check_has_a_deadline(server, home, cache_dir, verbose, capsys):
    """A HEAD answer trickled a byte every half second would take over a minute."""
    server.put(FILE, BODY)
    server.set(last_modified=LM, trickle={"HEAD": 0.5})
    cache(cache_dir, OLD, sidecar=LM_OLD)
    t0 = time.monotonic()
    assert fetch() == str(cache_dir / FILE)
    elapsed = time.monotonic() - t0
    assert 4.9 <= elapsed < 15, elapsed  # the 5-second deadline, with room for a busy machine
    assert messages(capsys.readouterr().out)[-2:] == ["Server unreachable: timed out",
                                                      "✓ Using cached file (offline mode)"]
    assert (cache_dir / FILE).read_bytes() == OLD
    # The body keeps the per-read timeout only: a slow but live one (six pieces
    # 1.5 s apart, well past the HEAD's deadline) lands.
    server.reset()
    server.set(last_modified=LM, drip=(8192, 1.5))
    assert p.decrypt_file(fetch()) == BODY_PLAIN


HEAD_AT_EXIT = textwrap.dedent(f"""
    import os, threading
    from velkaron_anpr import velkaron_anpr_p as p

    def sockets():
        found = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                found += os.readlink("/proc/self/fd/" + fd).startswith("socket:")
            except OSError:
                pass
        return found

    counts = [(threading.active_count(), sockets())]
    for _ in range(2):
        try:
            p.download_anpr_detector_v14_model({NAME!r})
        except ValueError:
            pass
        counts.append((threading.active_count(), sockets()))
    print(counts)
""")


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
def test_abandoned_head_leaves_nothing_behind(server, tmp_path):
    """Checks against a server still trickling its HEAD answer leave no thread
    and no socket, and the interpreter then exits cleanly (a first fetch and an update)."""
    server.put(FILE, BODY)
    server.set(last_modified=LM, trickle={"HEAD": 0.5})
    procs = []
    for update in (False, True):
        home = tmp_path / ("update" if update else "first")
        if update:
            cache(home / ".velkaron" / "velkaron_anpr_data", OLD, sidecar=LM_OLD)
        home.mkdir(exist_ok=True)
        env = dict(os.environ, PYTHONPATH=PKG_PARENT, HOME=str(home))
        procs.append(subprocess.Popen([sys.executable, "-c", HEAD_AT_EXIT], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True))
    for proc in procs:
        out, err = proc.communicate(timeout=120)
        assert (proc.returncode, err) == (0, "")
        assert out == "[(1, 0), (1, 0), (1, 0)]\n"
    assert methods(server) == ["HEAD"] * 4


@pytest.mark.parametrize("length,reason", [
    ("abc", "invalid literal for int() with base 10: 'abc'"),
    ("2147483648", None),  # beyond the signed 32-bit size field
])
def test_unusable_head_content_length(server, home, cache_dir, verbose, clock, capsys, length, reason):
    """The answer is timed before its headers are converted; the conversion fails like the server."""
    server.put(FILE, NEW)
    server.set(head_headers={"Content-Length": length})
    cache(cache_dir, OLD, sidecar=LM_OLD)
    clock(2.0, 2.5)
    assert fetch() == str(cache_dir / FILE)
    msgs = messages(capsys.readouterr().out)
    assert msgs[2:4] == ["Checking server for updates...", "Server check took 0.50 seconds"]
    assert msgs[4].startswith("Server unreachable: ") and msgs[5:] == ["✓ Using cached file (offline mode)"]
    os.remove(cache_dir / FILE)
    with pytest.raises(ValueError, match=r"^Download failed \(dadmv14\)$"):
        fetch()
    msgs2 = messages(capsys.readouterr().out)
    assert msgs2[2:3] == ["File not found locally, must download"] and msgs2[3].startswith("Can't reach server: ")
    assert len(msgs2) == 4 and msgs2[3][len("Can't reach server: "):] == msgs[4][len("Server unreachable: "):]
    if reason:
        assert msgs[4] == "Server unreachable: " + reason
    assert methods(server) == ["HEAD", "HEAD"]


BODY_PLAIN = b"new model" * 5000
BODY = packed(plain=BODY_PLAIN)
NOT_A_MODEL = "downloaded file is not a model file ("

SERVER_FAULTS = [
    # id, server switches, body served (None: BODY), start of the error text
    ("dropped", {"drop_after": 10000}, None,
     "<urlopen error retrieval incomplete: got only 10000 out of %d bytes>" % len(BODY)),
    ("long-content-length", {"content_length": len(BODY) + 100}, None,
     "<urlopen error retrieval incomplete: got only %d out of %d bytes>" % (len(BODY), len(BODY) + 100)),
    ("html-on-get", {"html": ("GET",)}, None, NOT_A_MODEL),
    ("html-on-head-and-get", {"html": ("HEAD", "GET")}, None, NOT_A_MODEL),
    ("short-content-length", {"content_length": len(BODY) - 100}, None, NOT_A_MODEL),
    ("no-content-length-then-cut", {"no_content_length": True, "drop_after": 10000}, None, NOT_A_MODEL),
    # A version-2 file opens only under the name it was packed for.
    ("other-files-v2-body", {}, packed("velkaron_anpr_d_v14_pico_320p_fp32.dat", BODY_PLAIN, 2), NOT_A_MODEL),
]


@pytest.mark.parametrize("update", [False, True], ids=["first-fetch", "update"])
@pytest.mark.parametrize("switches,served,reason", [f[1:] for f in SERVER_FAULTS], ids=[f[0] for f in SERVER_FAULTS])
def test_server_faults_never_install_a_bad_body(server, home, cache_dir, verbose, capsys, update, switches, served,
                                                reason):
    """A body that is not the model file fails like a dropped connection; the next fetch recovers."""
    server.put(FILE, BODY if served is None else served)
    server.set(last_modified=LM, **switches)
    if update:
        old = packed(plain=b"old model")
        cache(cache_dir, old, sidecar=LM_OLD)
        assert fetch() == str(cache_dir / FILE)
        msgs = messages(capsys.readouterr().out)
        assert msgs[-1] == "Using cached file instead"
        assert (cache_dir / FILE).read_bytes() == old
        assert (cache_dir / (FILE + ".last_modified")).read_bytes() == LM_OLD.encode()
        assert p.decrypt_file(str(cache_dir / FILE)) == b"old model"
        assert leftovers(cache_dir) == []
    else:
        with pytest.raises(ValueError) as ei:
            fetch()
        assert str(ei.value) == DET14 and ei.value.__cause__ is None and ei.value.__suppress_context__
        msgs = messages(capsys.readouterr().out) + [None]
        assert os.listdir(cache_dir) == []
    assert msgs[-2].startswith("Download error: " + reason), msgs[-2]
    assert not any(m and m.startswith("✓ Download complete") for m in msgs)
    # Once the server sends the file, the next fetch takes it.
    server.reset()
    server.put(FILE, BODY)
    server.set(last_modified=LM)
    assert p.decrypt_file(fetch()) == BODY_PLAIN
    assert (cache_dir / (FILE + ".last_modified")).read_text() == LM
    assert leftovers(cache_dir) == []


class Interrupting:
    """A progress line whose second redraw is interrupted by the user."""

    def __init__(self, total=0, desc=""):
        self.calls = 0

    def update(self, n):
        self.calls += 1
        if self.calls == 2:
            raise KeyboardInterrupt

    def close(self):
        pass


@pytest.mark.parametrize("local", [None, OLD])
def test_interrupted_download_leaves_no_partial_file(server, home, cache_dir, monkeypatch, local):
    server.put(FILE, b"\x06" * 100000)
    monkeypatch.setattr(p, "_ProgressBar", Interrupting)
    cache(cache_dir, local)
    with pytest.raises(KeyboardInterrupt):
        fetch()
    path = cache_dir / FILE
    assert (path.read_bytes() if path.exists() else None) == local
    assert leftovers(cache_dir) == []
    assert not (cache_dir / (FILE + ".last_modified")).exists()


def test_failure_after_the_body_keeps_the_new_copy(server, home, cache_dir, monkeypatch, capsys):
    """A completed body has taken the cached name; a later failure does not undo it."""

    class FailingClose(Interrupting):
        def update(self, n):
            pass

        def close(self):
            raise OSError("stdout gone")

    server.put(FILE, NEW)
    monkeypatch.setattr(p, "_ProgressBar", FailingClose)
    monkeypatch.setenv("VELKARON_VERBOSE", "1")
    cache(cache_dir, OLD, sidecar=LM_OLD)
    server.set(last_modified=LM)
    assert fetch() == str(cache_dir / FILE)
    assert messages(capsys.readouterr().out)[-2:] == ["Download error: stdout gone", "Using cached file instead"]
    assert (cache_dir / FILE).read_bytes() == NEW
    assert (cache_dir / (FILE + ".last_modified")).read_text() == LM_OLD


def test_two_processes_fetch_the_same_missing_file(server, home, cache_dir):
    plain = b"shared model" * 50000
    server.put(FILE, packed(plain=plain))
    # Both GETs wait for each other, so the two downloads overlap for sure.
    server.set(body_gate=threading.Barrier(2))
    code = textwrap.dedent(f"""
        from velkaron_anpr import velkaron_anpr_p as p
        path = p.download_anpr_detector_v14_model({NAME!r})
        print(path, len(p.decrypt_file(path)))
    """)
    env = dict(os.environ, PYTHONPATH=PKG_PARENT)
    procs = [subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, text=True)
             for _ in range(2)]
    outs = [pr.communicate(timeout=120)[0] for pr in procs]
    assert [pr.returncode for pr in procs] == [0, 0]
    for out in outs:
        assert out.split("\n")[-2] == "%s %d" % (cache_dir / FILE, len(plain))
    assert methods(server).count("GET") == 2
    assert p.decrypt_file(str(cache_dir / FILE)) == plain
    assert leftovers(cache_dir) == []


CHILD_FETCH = textwrap.dedent(f"""
    from velkaron_anpr import velkaron_anpr_p as p
    try:
        print(p.download_anpr_detector_v14_model({NAME!r}))
    except ValueError as e:
        print(e)
""")


def stalled_fetch(cache_dir, on_disk):
    """A fetch in a child process whose body has stalled (``stall_after``)
    once its temporary file holds ``on_disk`` bytes."""
    proc = subprocess.Popen([sys.executable, "-c", CHILD_FETCH], env=dict(os.environ, PYTHONPATH=PKG_PARENT),
                            stdout=subprocess.PIPE, text=True)
    for _ in range(600):
        assert proc.poll() is None, "the fetch ended before its body stalled"
        parts = [f for f in os.listdir(cache_dir) if f.endswith(".part")] if cache_dir.exists() else []
        if parts and os.path.getsize(cache_dir / parts[0]) >= on_disk:
            return proc
        threading.Event().wait(0.05)
    proc.kill()
    pytest.fail("the download never reached the disk")


def test_killed_download_leaves_no_partial_file_under_the_cached_name(server, home, cache_dir):
    server.put(FILE, packed(plain=b"\x07" * 100000))
    server.set(stall_after=30000)
    try:
        proc = stalled_fetch(cache_dir, 16384)
        proc.kill()
        proc.communicate()
    finally:
        server.stall_release.set()
    assert not (cache_dir / FILE).exists()
    assert not (cache_dir / (FILE + ".last_modified")).exists()
    assert len(leftovers(cache_dir)) == 1
    # A later fetch completes normally and sweeps the leftover of the killed one.
    server.reset()
    assert p.decrypt_file(fetch()) == b"\x07" * 100000
    assert leftovers(cache_dir) == []


def test_leftovers_of_gone_or_old_downloads_are_swept(server, home, cache_dir, monkeypatch):
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    live = os.getpid()
    day_old = time.time() - 25 * 3600
    other = "velkaron_anpr_d_v14_small_640p_fp16.dat"
    swept = [FILE + ".%d.0a1b2c3d.part" % gone.pid,
             FILE + ".last_modified.%d.0a1b2c3d.part" % gone.pid,
             FILE + ".%d.99aa00ff.part" % live,  # a day old
             FILE + ".stray.part"]               # a day old
    kept = [FILE + ".%d.0a1b2c3d.part" % live,   # a live download
            FILE + ".last_modified.%d.1234abcd.part" % live,
            FILE + ".other.part",                # whose process can't be told
            other + ".%d.0a1b2c3d.part" % gone.pid,
            FILE + "x.%d.0a1b2c3d.part" % gone.pid]
    cache(cache_dir, OLD)
    for name in swept + kept:
        (cache_dir / name).write_bytes(b"partial")
    for name in swept[2:]:
        os.utime(cache_dir / name, (day_old, day_old))
    (cache_dir / (FILE + ".%d.0a1b2c3e.part" % gone.pid)).mkdir()  # not a file: left alone
    kept.append(FILE + ".%d.0a1b2c3e.part" % gone.pid)
    # Any fetch sweeps first, even one that makes no request.
    monkeypatch.setenv("VELKARON_ANPR_SKIP_UPDATE", "1")
    assert fetch() == str(cache_dir / FILE)
    assert server.requests == []
    assert sorted(os.listdir(cache_dir)) == sorted(kept + [FILE])


def pid_namespaces():
    try:
        return subprocess.run(["unshare", "-p", "-f", "--mount-proc", "true"], capture_output=True,
                              timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


@pytest.mark.parametrize("sweeper", ["same-machine-day-old", "other-pid-namespace"])
def test_live_download_is_never_swept(server, home, cache_dir, monkeypatch, sweeper):
    """A stalled but live update, whose pid the sweeping fetch cannot see or
    whose file looks a day old, keeps its temporary file and lands."""
    if sweeper == "other-pid-namespace" and not pid_namespaces():
        pytest.skip("no pid namespaces on this machine")
    body = packed(plain=b"\x08" * 100000)
    server.put(FILE, body)
    server.set(last_modified=LM, drip=(8192, 60))
    cache(cache_dir, OLD, sidecar=LM_OLD)
    monkeypatch.setenv("VELKARON_ANPR_SKIP_UPDATE", "1")  # the sweeping fetch makes no request
    try:
        env = dict(os.environ, VELKARON_ANPR_SKIP_UPDATE="0")
        with monkeypatch.context() as m:
            m.setattr(os, "environ", env)
            proc = stalled_fetch(cache_dir, 8192)
        part = cache_dir / [f for f in os.listdir(cache_dir) if f.endswith(".part")][0]
        if sweeper == "other-pid-namespace":
            sweep = subprocess.run(["unshare", "-p", "-f", "--mount-proc", sys.executable, "-c", CHILD_FETCH],
                                   env=dict(os.environ, PYTHONPATH=PKG_PARENT), stdout=subprocess.PIPE, text=True,
                                   timeout=60)
            assert sweep.stdout == str(cache_dir / FILE) + "\n"
        else:
            day_old = time.time() - 25 * 3600
            os.utime(part, (day_old, day_old))
            assert fetch() == str(cache_dir / FILE)
        assert part.exists()
    finally:
        server.stall_release.set()
    assert proc.communicate(timeout=60)[0].endswith(str(cache_dir / FILE) + "\n")
    assert (cache_dir / FILE).read_bytes() == body
    assert leftovers(cache_dir) == []
    assert methods(server) == ["HEAD", "GET"]


def test_failed_first_fetch_keeps_the_copy_another_process_installed(server, home, cache_dir):
    """A's body stalls; B (this process) installs a newer file; A's body is then cut."""
    first = packed(plain=b"first version" * 4000)
    second = packed(plain=b"second version" * 3000)
    server.put(FILE, first)
    server.set(stall_after=1000)
    try:
        proc = stalled_fetch(cache_dir, 0)
        server.put(FILE, second)
        server.set(stall_after=None)
        assert fetch() == str(cache_dir / FILE)
    finally:
        server.stall_release.set()
    assert proc.communicate(timeout=60)[0].endswith("%)" + DET14 + "\n")  # after its progress line
    assert (cache_dir / FILE).read_bytes() == second
    assert p.decrypt_file(str(cache_dir / FILE)) == b"second version" * 3000
    assert leftovers(cache_dir) == []


@pytest.mark.parametrize("answer", [None, "", b"http://127.0.0.1:47651/models/", RuntimeError("no")])
def test_unreadable_base_url_reports_the_server_unreachable(server, home, cache_dir, monkeypatch, verbose, capsys,
                                                            answer):
    class NoSettings:
        def __init__(self, key):
            pass

        def decrypt_string(self, text):
            if isinstance(answer, BaseException):
                raise answer
            return answer

    server.put(FILE, NEW)
    monkeypatch.setattr(p, "zv_tessaly", NoSettings)
    with pytest.raises(ValueError, match=r"^Download failed \(dadmv14\)$"):
        fetch()
    reason = ("unknown url type: '%s'" % FILE)[:50]
    assert messages(capsys.readouterr().out)[-1] == "Can't reach server: " + reason
    cache(cache_dir, OLD)
    assert fetch() == str(cache_dir / FILE)
    assert messages(capsys.readouterr().out)[-2:] == ["Server unreachable: " + reason,
                                                      "✓ Using cached file (offline mode)"]
    assert server.requests == []


class InterruptedSettings:
    """The library class, with its ``at``-th decrypt_string call interrupted by the user."""

    at = calls = 0

    def __init__(self, key):
        self._real = velkaron_tessaly.zv_tessaly(key)

    def decrypt_string(self, text):
        InterruptedSettings.calls += 1
        if InterruptedSettings.calls == InterruptedSettings.at:
            raise KeyboardInterrupt
        return self._real.decrypt_string(text)

    def decrypt_data(self, *args):
        return self._real.decrypt_data(*args)


class InterruptedVersion(str):
    def split(self, *args):
        raise KeyboardInterrupt


# id, decrypt_string call interrupted in a fetch and in decrypt_file (0: the version test instead)
INTERRUPTS = [("base-url", 1, 1), ("marker-in-the-check", 4, 3), ("version-test", 0, 0)]


@pytest.mark.parametrize("update", [False, True], ids=["first-fetch", "update"])
@pytest.mark.parametrize("in_fetch,in_decrypt", [i[1:] for i in INTERRUPTS], ids=[i[0] for i in INTERRUPTS])
def test_interrupt_reaches_the_caller(server, home, cache_dir, monkeypatch, update, in_fetch, in_decrypt):
    """A Ctrl-C while a setting is deciphered or the library's version is read
    is no unreadable setting: it ends the call and leaves the cache as it was."""
    body = packed(plain=b"v2 model", version=2)  # marked, so that the version is read
    server.put(FILE, body)
    server.set(last_modified=LM)
    if update:
        cache(cache_dir, OLD, sidecar=LM_OLD)
    before = {f: (cache_dir / f).read_bytes() for f in os.listdir(cache_dir)} if update else {}
    monkeypatch.setattr(p, "zv_tessaly", InterruptedSettings)
    if not in_fetch:
        monkeypatch.setattr(velkaron_tessaly, "__version__", InterruptedVersion("2.0.0"))
    InterruptedSettings.calls, InterruptedSettings.at = 0, in_fetch
    with pytest.raises(KeyboardInterrupt):
        fetch()
    after = {f: (cache_dir / f).read_bytes() for f in os.listdir(cache_dir)} if cache_dir.exists() else {}
    assert after == before
    assert methods(server) == ([] if in_fetch == 1 else ["HEAD", "GET"])
    f = home / "m.dat"
    f.write_bytes(body)
    InterruptedSettings.calls, InterruptedSettings.at = 0, in_decrypt
    with pytest.raises(KeyboardInterrupt):
        p.decrypt_file(str(f))


# ------------------------------------------------------- download functions --
FAMILY_TEXT = {
    "download_anpr_detector_model": "Operation failed (dadm)",
    "download_anpr_ocr_model": "Operation failed (daom)",
    "download_anpr_detector_v14_model": DET14,
    "download_anpr_ocr_v14_model": "Download failed (daomv14)",
    "download_anpr_ocr_v15_model": "Download failed (daomv15)",
}


class Text(str):
    pass


REFUSED = [
    ("download_anpr_detector_v14_model", "V14_small_640p_fp16"),
    ("download_anpr_detector_v14_model", "v14_v14_small_640p_fp16"),
    ("download_anpr_detector_v14_model", "small_640p_fp16.DAT"),
    ("download_anpr_detector_v14_model", "small_640p_trt_fp16"),
    ("download_anpr_detector_v14_model", "small_480p_fp32"),
    ("download_anpr_detector_v14_model", Text("small_640p_fp16")),
    ("download_anpr_ocr_v14_model", "v14_small_fp32"),
    ("download_anpr_ocr_v14_model", "small_int8"),
    ("download_anpr_ocr_v15_model", "v15_small_int8"),
    ("download_anpr_ocr_model", "v13_jp"),
    ("download_anpr_ocr_model", Text("eu")),
    ("download_anpr_detector_model", "v11_xlarge"),
    ("download_anpr_detector_model", "middle"),
] + [(f, v) for f in FAMILY_TEXT for v in (None, 0, "", 5, [])]


@pytest.mark.parametrize("func,name", REFUSED)
def test_download_functions_refuse(server, home, func, name):
    with pytest.raises(ValueError) as ei:
        getattr(p, func)(name)
    e = ei.value
    assert str(e) == FAMILY_TEXT[func] and e.__cause__ is None and e.__suppress_context__
    assert server.requests == []


@pytest.mark.parametrize("func", list(FAMILY_TEXT))
def test_download_functions_argument_errors(func):
    f = getattr(p, func)
    for call in (lambda: f(), lambda: f("a", "b"), lambda: f(name="eu")):
        with pytest.raises(TypeError):
            call()


def test_conversion_failure_is_the_family_error(server, home):
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(ValueError, match=r"^Operation failed \(dadm\)$"):
        p.download_anpr_detector_model(Bad())


def test_v14_detector_normalises_its_name(server, home, cache_dir):
    server.put("velkaron_anpr_d_v14_small_640p_fp16.dat", NEW)
    path = p.download_anpr_detector_v14_model(model_name="v14_small_640p_fp16.dat")
    assert path == str(cache_dir / "velkaron_anpr_d_v14_small_640p_fp16.dat")
    assert [r[1] for r in server.requests] == ["/models/velkaron_anpr_d_v14_small_640p_fp16.dat"] * 2


def test_legacy_functions_fetch_their_files(server, home, cache_dir):
    names = models.model_set_names("reader", "v11_jp")
    for n in names:
        server.put(n, NEW)
    server.put("velkaron_anpr_d_v10_xlarge.dat", OLD)
    assert p.download_anpr_ocr_model("v11_jp") == [str(cache_dir / n) for n in names]
    assert [r[1] for r in server.requests if r[0] == "GET"] == ["/models/" + n for n in names]
    assert p.download_anpr_detector_model(file_name="v10_xlarge") == str(cache_dir / "velkaron_anpr_d_v10_xlarge.dat")


def test_legacy_reader_tries_all_files_before_refusing(server, home, cache_dir):
    names = models.model_set_names("reader", "eu")
    for n in names[:1] + names[2:]:
        server.put(n, NEW)
    with pytest.raises(ValueError, match=r"^Operation failed \(daom\)$"):
        p.download_anpr_ocr_model("eu")
    assert [r[1] for r in server.requests if r[0] == "HEAD"] == ["/models/" + n for n in names]
    assert sorted(f for f in os.listdir(cache_dir) if f.endswith(".dat")) == sorted(names[:1] + names[2:])


def test_v15_reader_subdirectory_and_later_completion(server, home, cache_dir):
    model, config = models.model_set_names("reader_v15", "small_int8")
    server.put(model, packed(os.path.basename(model), b"v15 model", version=2))
    with pytest.raises(ValueError, match=r"^Download failed \(daomv15\)$"):
        p.download_anpr_ocr_v15_model("small_int8")
    assert sorted(os.listdir(cache_dir / "v15")) == sorted([os.path.basename(model),
                                                            os.path.basename(model) + ".last_modified"])
    server.put(config, packed(os.path.basename(config), b"{}", version=2))
    server.requests.clear()
    paths = p.download_anpr_ocr_v15_model("small_int8")
    assert paths == [str(cache_dir / model), str(cache_dir / config)]
    assert server.requests == [("HEAD", "/models/" + model), ("HEAD", "/models/" + config),
                               ("GET", "/models/" + config)]
    assert [p.decrypt_file(x) for x in paths] == [b"v15 model", b"{}"]
    assert (cache_dir / (config + ".last_modified")).exists()


def test_reader_v14_and_offline_fallback(server, home, cache_dir):
    names = models.model_set_names("reader_v14", "small_fp32")
    for n in names:
        server.put(n, NEW)
    paths = p.download_anpr_ocr_v14_model("small_fp32")
    server.set(status=503)
    assert p.download_anpr_ocr_v14_model("small_fp32") == paths == [str(cache_dir / n) for n in names]
    for n in names:
        os.remove(cache_dir / n)
    with pytest.raises(ValueError, match=r"^Download failed \(daomv14\)$"):
        p.download_anpr_ocr_v14_model("small_fp32")


# ---------------------------------------------------------------- decrypt --
def test_decrypt_real_files(server, home, cache_dir, tmp_path):
    v1 = tmp_path / "a.dat"
    v1.write_bytes(packed("a.dat", b"one", 1))
    v2 = tmp_path / "b.dat"
    v2.write_bytes(packed("b.dat", b"two", 2))
    assert p.decrypt_file(str(v1)) == b"one"
    assert p.decrypt_file(dat_file_path=v2) == b"two"  # a path object is converted with str()
    renamed = tmp_path / "c.dat"
    renamed.write_bytes(v2.read_bytes())
    with pytest.raises(ValueError, match=r"^Operation failed \(df\)$"):
        p.decrypt_file(str(renamed))


class Recorder:
    """A stand-in for the library class: settings through the real one, records decrypt_data."""

    calls = []
    answer = b"plain"

    def __init__(self, key):
        self.key = key
        self._real = velkaron_tessaly.zv_tessaly(key) if key else None
        Recorder.calls.append(("init", key))

    def decrypt_string(self, text):
        return self._real.decrypt_string(text)

    def decrypt_data(self, *args):
        Recorder.calls.append(("data", self.key, args))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


@pytest.fixture
def recorder(monkeypatch):
    Recorder.calls = []
    Recorder.answer = b"plain"
    monkeypatch.setattr(p, "zv_tessaly", Recorder)
    return Recorder


def _settings():
    import json

    return json.loads((ROOT / "deploy" / "dev-settings.json").read_text())


@pytest.mark.parametrize("version,marked,v2", [
    ("1.9.3", True, False),
    ("2.0.0", True, True),
    ("10.1", True, True),
    (None, True, True),
    ("beta", True, True),
    (" 3 .x", True, True),
    ("2.0.0", False, False),
    ("1.0", False, False),
])
def test_decrypt_version_rule(recorder, monkeypatch, tmp_path, version, marked, v2):
    s = _settings()
    if version is None:
        monkeypatch.delattr(velkaron_tessaly, "__version__")
    else:
        monkeypatch.setattr(velkaron_tessaly, "__version__", version)
    content = (s["v2_marker"].encode() if marked else b"") + b"body"
    f = tmp_path / "m.dat"
    f.write_bytes(content)
    assert p.decrypt_file(str(f)) == b"plain"
    data_calls = [c for c in recorder.calls if c[0] == "data"]
    if v2:
        assert data_calls == [("data", s["model_key_first"] + s["model_key_second"], (content, "m.dat"))]
    else:
        assert data_calls == [("data", s["model_key_first"], (content,))]


@pytest.mark.parametrize("answer", [None, b"", bytearray(b"x"), type("B", (bytes,), {})(b"x"), "text",
                                    RuntimeError("refused")])
def test_decrypt_bad_library_answers(recorder, tmp_path, answer):
    recorder.answer = answer
    f = tmp_path / "m.dat"
    f.write_bytes(b"body")
    with pytest.raises(ValueError) as ei:
        p.decrypt_file(str(f))
    assert str(ei.value) == "Operation failed (df)" and ei.value.__cause__ is None
    assert ei.value.__suppress_context__


@pytest.mark.parametrize("path", [None, "", 0, b"", Text("/etc/hostname"), "/no/such/file.dat", "/", b"/etc/hostname"])
def test_decrypt_refusals(recorder, path):
    with pytest.raises(ValueError, match=r"^Operation failed \(df\)$") as ei:
        p.decrypt_file(path)
    assert ei.value.__cause__ is None and ei.value.__suppress_context__
    if not path or isinstance(path, Text):
        assert recorder.calls == []  # neither the file system nor the library was touched
    with pytest.raises(TypeError):
        p.decrypt_file()


def test_decrypt_with_unreadable_settings(monkeypatch, tmp_path):
    """Key parts and marker that cannot be deciphered are empty texts."""
    calls = []

    class Broken:
        def __init__(self, key):
            self.key = key

        def decrypt_string(self, text):
            raise RuntimeError("broken")

        def decrypt_data(self, *args):
            calls.append((self.key, args))
            return b"ok"

    monkeypatch.setattr(p, "zv_tessaly", Broken)
    f = tmp_path / "m.dat"
    f.write_bytes(b"")
    assert p.decrypt_file(str(f)) == b"ok"
    # The empty marker begins every content: version 2 with an empty key.
    assert calls == [("", (b"", "m.dat"))]
