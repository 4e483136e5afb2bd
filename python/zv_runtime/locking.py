"""The lock every Index call takes: calls that only read share the index,
a write runs alone."""

from __future__ import annotations

import functools
import threading


class _ReadWriteLock:
    """Calls that only read share the index; a write (close included) waits
    until they are done and runs alone. Writers go first once waiting, so a
    stream of searches cannot starve them. A thread may nest reads, and read
    or write within its own write.

    The compiled extension's ReadWriteLock keeps these rules for the
    searches it answers; this one serves where it is not loaded."""

    def __init__(self):
        self._cond = threading.Condition(threading.Lock())
        self._readers = 0
        self._writer = None  # thread id
        self._waiting = 0
        self._mine = threading.local()  # .reading: this thread holds a read

    def enter_read(self) -> bool:
        """Takes a read; False when this thread already holds the index."""
        if getattr(self._mine, "reading", False) or self._writer == threading.get_ident():
            return False
        with self._cond:
            while self._writer is not None or self._waiting:
                self._cond.wait()
            self._readers += 1
        self._mine.reading = True
        return True

    def exit_read(self) -> None:
        self._mine.reading = False
        with self._cond:
            self._readers -= 1
            if not self._readers:
                self._cond.notify_all()

    def enter_write(self) -> bool:
        """Takes the write; False when this thread already holds it."""
        me = threading.get_ident()
        if self._writer == me:
            return False
        if getattr(self._mine, "reading", False):
            raise RuntimeError("a zv_runtime.Index cannot be written from within a call that "
                               "reads it")
        with self._cond:
            self._waiting += 1
            try:
                while self._writer is not None or self._readers:
                    self._cond.wait()
            except BaseException:  # a signal's exception: stop holding readers back
                self._waiting -= 1
                self._cond.notify_all()
                raise
            self._waiting -= 1
            self._writer = me
        return True

    def exit_write(self) -> None:
        with self._cond:
            self._writer = None
            self._cond.notify_all()


def _holding(kind):
    """A method decorator that holds the index's lock for `kind` ("read" or
    "write") around the call; re-entrant calls run as they are."""
    enter, leave = "enter_" + kind, "exit_" + kind

    def wrap(fn):
        @functools.wraps(fn)
        def call(self, *args, **kwargs):
            lock = self._lock
            if not getattr(lock, enter)():
                return fn(self, *args, **kwargs)
            try:
                return fn(self, *args, **kwargs)
            finally:
                getattr(lock, leave)()
        return call
    return wrap


_reads = _holding("read")
_writes = _holding("write")
