"""Worker threads kept between calls of ``purify_interactions``.

Starting a pool of threads for every call costs more than purifying many
small tables, so the threads that run the driver's batch tasks (when the
caller chose no joblib backend) are started on demand and kept while calls
come.  The tasks release the GIL while they purify.  Results come back in task
order.

A thread left without work for ``IDLE_SECONDS`` ends: with it go its OpenMP
team and its scratch, so that a large call leaves no threads and no memory
behind once the calls stop (the last thread to end hands the freed memory back
to the system).

A forked child starts threads of its own (the parent's threads do not exist
there, nor may the lock), and a call made from one of the pool's own threads
(a batch task that runs the driver again) runs its tasks one after the other
in that thread rather than queue behind the tasks that wait for it.

At interpreter exit, before the threads are joined, the batches still queued
are cancelled and the running ones are asked to stop at their next check, so
that a driver call left in flight (in a daemon thread) does not keep the
process alive until all its work is done.
"""

import collections
import os
import threading
from concurrent.futures import Future
from typing import Any, Callable, Deque, List, Optional, Sequence, Tuple

IDLE_SECONDS = 2.0

_Item = Tuple[Future, Callable[[Any], Any], Any]

_lock = threading.Lock()
_work = threading.Condition(_lock)
_queue: Deque[_Item] = collections.deque()
_local = threading.local()
_threads = 0  # started and not ended
_idle = 0  # waiting for work
_exiting = False


def _release_memory() -> None:
    from . import _release_memory as release  # set when the compiled module loads

    if release is not None:
        release()


def _use_mapped_memory() -> None:
    from . import _use_mapped_memory as use  # set when the compiled module loads

    if use is not None:
        use()


def _worker() -> None:
    global _threads, _idle
    _local.inside = True
    # The tables this thread makes (handed back to the caller) are mapped
    # pages, given back to the system when freed, rather than blocks of this
    # thread's C heap, which would stay resident after the thread has ended.
    _use_mapped_memory()
    while True:
        with _lock:
            _idle += 1
            item = None
            while not _queue and not _exiting:
                if not _work.wait(IDLE_SECONDS) and not _queue:
                    break
            if _queue:
                item = _queue.popleft()
            _idle -= 1
            if item is None:
                _threads -= 1
                last = _threads == 0
                break
        future, task, arg = item
        if future.set_running_or_notify_cancel():
            try:
                future.set_result(task(arg))
            except BaseException as e:  # noqa: BLE001 - handed to the caller
                future.set_exception(e)
        del future, task, arg, item
    if last and not _exiting:
        _release_memory()


def _submit(task: Callable[[Any], Any], args: Sequence[Any], workers: int) -> List[Future]:
    global _threads
    futures = [Future() for _ in args]
    start = 0
    with _lock:
        if _exiting:
            raise RuntimeError("cannot run purification tasks at interpreter exit")
        _queue.extend(zip(futures, [task] * len(args), args))
        # Threads for up to `workers` of the queued tasks at once, beyond the
        # idle ones; never more than one per CPU (or per worker asked for).
        start = max(0, min(workers, len(_queue)) - _idle)
        start = max(0, min(start, max(workers, os.cpu_count() or 1) - _threads))
        _threads += start
        _work.notify(len(args))
    for _ in range(start):
        threading.Thread(target=_worker, name="velmora-purify", daemon=False).start()
    return futures


def _reset_in_child() -> None:
    global _lock, _work, _queue, _local, _threads, _idle
    _lock = threading.Lock()
    _work = threading.Condition(_lock)
    _queue = collections.deque()
    _local = threading.local()
    _threads = _idle = 0


def _cancel_at_exit() -> None:
    global _exiting
    with _lock:
        _exiting = True
        queued = list(_queue)
        _queue.clear()
        _work.notify_all()
    for future, _, _ in queued:
        future.cancel()
    from . import _stop_all_tasks  # set when the compiled module loads

    if _stop_all_tasks is not None:
        _stop_all_tasks()


os.register_at_fork(after_in_child=_reset_in_child)
# Before the interpreter joins its threads; plain atexit where it has no such
# hook (the threads then end by themselves, IDLE_SECONDS after their work).
_register = getattr(threading, "_register_atexit", None)
if _register is not None:
    _register(_cancel_at_exit)
else:  # pragma: no cover
    import atexit

    atexit.register(_cancel_at_exit)


def thread_count() -> int:
    """The kept threads now running or waiting for work."""
    return _threads


def run_in_order(task: Callable[[Any], Any], args: Sequence[Any], workers: int,
                 meanwhile: Optional[Callable[[], Any]] = None) -> List[Any]:
    """``[task(a) for a in args]``, the calls shared out among up to
    ``workers`` kept threads; ``meanwhile()``, when given, runs in the calling
    thread while they do (after them when they run in this thread)."""
    if getattr(_local, "inside", False) or len(args) <= 1:
        out = [task(a) for a in args]
        if meanwhile is not None:
            meanwhile()
        return out
    futures = _submit(task, args, workers)
    try:
        if meanwhile is not None:
            meanwhile()
        return [f.result() for f in futures]
    finally:
        for f in futures:
            f.cancel()


