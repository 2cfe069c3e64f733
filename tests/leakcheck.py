"""Leak check for native entry points.

    from leakcheck import assert_no_leak
    assert_no_leak(lambda: api.debug(request))
    assert_no_leak(lambda: api.setup(), expect=TypeError)

`fn` is called `warmup` times (caches, free lists and interned names settle), then in two
batches of `iterations // 2` calls each. After each batch the garbage collector runs and the
traced memory (tracemalloc) and the number of objects the collector tracks are read; the check
fails when the second batch grew either beyond a small tolerance. A leak of one object, or of a
few bytes, per call grows both by about the batch size, far past the tolerance. References
leaked to long-lived objects (the service object, a shared argument) move no memory: name such
objects in `watch` and their reference counts must come out of the batches unchanged.

On a debug build of CPython (Py_DEBUG), sys.gettotalrefcount() counts every reference held in
the process, and the check is exact: the second batch may not add more than a handful of
references (the check's own bookkeeping), so one reference leaked per call, to any object, fails.

With `expect=SomeError` every call must raise that exception (the error path is what is
checked); a call that returns instead fails the check.
"""

import gc
import sys
import tracemalloc

__all__ = ["assert_no_leak", "EXACT_REFCOUNTS"]

# Only debug builds of CPython keep the total (and only extensions built against their headers
# take part in it).
EXACT_REFCOUNTS = hasattr(sys, "gettotalrefcount")


def _runner(fn, expect):
    if expect is None:

        def run(count):
            for _ in range(count):
                fn()

    else:

        def run(count):
            for _ in range(count):
                try:
                    fn()
                except expect:
                    continue
                raise AssertionError(f"{fn!r} returned instead of raising {expect.__name__}")

    return run


def _reading():
    gc.collect()
    traced = tracemalloc.get_traced_memory()[0]
    objects = len(gc.get_objects())
    return traced, objects, sys.gettotalrefcount() if EXACT_REFCOUNTS else 0


def assert_no_leak(
    fn,
    *,
    iterations=100_000,
    warmup=None,
    expect=None,
    watch=(),
    max_bytes=None,
    max_objects=100,
    max_refs=10,
):
    """Fails when calling `fn()` repeatedly grows memory, tracked objects or watched refcounts.

    iterations: calls measured, split into two batches (lower it for expensive calls).
    warmup: calls before measuring (default: a tenth of a batch, at least 100, at most 2,000).
    expect: an exception type that every call must raise.
    watch: objects whose reference counts must not change across the measured calls.
    max_bytes: growth of traced memory tolerated over the second batch
        (default: one byte per call, at least 16 KiB).
    max_objects: growth of tracked objects tolerated over the second batch.
    max_refs: growth of the process's total reference count tolerated over the second batch
        (debug builds of CPython only).
    """
    batch = max(iterations // 2, 1)
    if warmup is None:
        warmup = min(max(batch // 10, 100), 2_000)
    if max_bytes is None:
        max_bytes = max(batch, 16 * 1024)
    run = _runner(fn, expect)

    run(warmup)
    refcounts_before = [sys.getrefcount(obj) for obj in watch]
    started_tracing = not tracemalloc.is_tracing()
    if started_tracing:
        tracemalloc.start()
    try:
        run(batch)
        bytes_first, objects_first, refs_first = _reading()
        run(batch)
        bytes_second, objects_second, refs_second = _reading()
    finally:
        if started_tracing:
            tracemalloc.stop()
    refcounts_after = [sys.getrefcount(obj) for obj in watch]

    problems = []
    grown_bytes = bytes_second - bytes_first
    if grown_bytes > max_bytes:
        problems.append(
            f"traced memory grew by {grown_bytes} bytes over {batch} calls "
            f"({grown_bytes / batch:.1f} per call; tolerance {max_bytes})"
        )
    grown_objects = objects_second - objects_first
    if grown_objects > max_objects:
        problems.append(
            f"tracked objects grew by {grown_objects} over {batch} calls (tolerance {max_objects})"
        )
    grown_refs = refs_second - refs_first
    if grown_refs > max_refs:
        problems.append(
            f"the total reference count grew by {grown_refs} over {batch} calls "
            f"({grown_refs / batch:.2f} per call; tolerance {max_refs})"
        )
    for obj, before, after in zip(watch, refcounts_before, refcounts_after):
        if before != after:
            problems.append(
                f"reference count of {type(obj).__name__} object went from {before} to {after} "
                f"over {2 * batch} calls"
            )
    assert not problems, f"{fn!r} leaks: " + "; ".join(problems)
