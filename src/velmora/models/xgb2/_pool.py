"""Worker threads kept between calls of ``purify_interactions``.

Starting a pool of threads for every call costs more than purifying many
small tables, so the threads that run the driver's batch tasks (when the
caller chose no joblib backend) are started once and kept.  The tasks release
the GIL while they purify.  Results come back in task order.

A forked child starts a pool of its own (the parent's threads do not exist
there, nor may the lock), and a call made from one of the pool's own threads
(a batch task that runs the driver again) runs its tasks one after the other
in that thread rather than queue behind the tasks that wait for it.

At interpreter exit, before the pool's threads are joined, the batches still
queued are cancelled and the running ones are asked to stop at their next
check, so that a driver call left in flight (in a daemon thread) does not keep
the process alive until all its work is done.
"""

import os
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, List, Optional, Sequence

_lock = threading.Lock()
_local = threading.local()
_pool: Optional[ThreadPoolExecutor] = None
_owner: Optional[int] = None  # the process that started _pool
_size = 0
_exiting = False


def _executor(workers: int) -> ThreadPoolExecutor:
    # One thread per CPU at most is ever asked for; a larger request replaces
    # the pool without shutting the old one down (another caller may still be
    # submitting to it: its threads end once it is unreferenced and idle).
    global _pool, _owner, _size
    with _lock:
        if _pool is None or _owner != os.getpid() or _size < workers:
            size = max(workers, os.cpu_count() or 1)
            _pool = ThreadPoolExecutor(max_workers=size, thread_name_prefix="velmora-purify")
            _owner, _size = os.getpid(), size
        return _pool


def _reset_in_child() -> None:
    global _lock, _local, _pool, _owner, _size
    _lock = threading.Lock()
    _local = threading.local()
    _pool, _owner, _size = None, None, 0


def _cancel_at_exit() -> None:
    global _exiting
    _exiting = True
    pool = _pool
    if pool is not None and _owner == os.getpid():
        pool.shutdown(wait=False, cancel_futures=True)
    from . import _stop_all_tasks  # set when the compiled module loads

    if _stop_all_tasks is not None:
        _stop_all_tasks()


os.register_at_fork(after_in_child=_reset_in_child)
# Before concurrent.futures joins its threads (its hook, registered when it
# was imported above, runs after this one); plain atexit where the interpreter
# has no such hook.
_register = getattr(threading, "_register_atexit", None)
if _register is not None:
    _register(_cancel_at_exit)
else:  # pragma: no cover
    import atexit

    atexit.register(_cancel_at_exit)


def _inside(task: Callable[[Any], Any], arg: Any) -> Any:
    _local.inside = True
    try:
        return task(arg)
    finally:
        _local.inside = False


def run_in_order(task: Callable[[Any], Any], args: Sequence[Any], workers: int) -> List[Any]:
    """``[task(a) for a in args]``, the calls shared out among up to
    ``workers`` kept threads."""
    if getattr(_local, "inside", False) or len(args) <= 1:
        return [task(a) for a in args]
    pool = _executor(workers)
    futures = [pool.submit(_inside, task, a) for a in args]
    try:
        return [f.result() for f in futures]
    finally:
        for f in futures:
            f.cancel()
