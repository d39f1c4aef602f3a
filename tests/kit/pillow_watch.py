"""The Pillow watcher of tools/pillow_watch.py, which the benchmarks share."""

from pillow_watch import pillow_resizes  # noqa: F401
