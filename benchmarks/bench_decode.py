"""How much gathering an upload costs in RequestLitAPI.decode_request.

    python benchmarks/bench_decode.py            # 1, 16 and 256 MiB
    python benchmarks/bench_decode.py 1 16       # chosen sizes, in MiB

For a form with one upload under "request", every source and size is timed (best of a few runs)
and compared with one plain memory copy of the same number of bytes, bytes(memoryview(...)),
measured in the same run:

    memory     io.BytesIO filled by write() in 64 KiB pieces (as a server writes an upload)
    disk       open(path, "rb"): a file on disk (in the page cache after the first run)
    spooled    Starlette's UploadFile over a SpooledTemporaryFile, as its multipart parser
               leaves it inside a LitServe server (LitServe lifts the parser's 1 MiB memory
               limit, so the upload stays in memory at every size)
    iterated   a subclass of io.BytesIO: not one of the standard types, so its lines are
               iterated and gathered chunk by chunk (shown for comparison: the memory-copy
               target is the standard types', the Python-loop one holds for it too)

At 1 MiB the decode is also compared with the straightforward Python loop that concatenates
the chunks (content += chunk). Peak memory is the largest amount allocated during the decode
above what was allocated before it, as a multiple of the upload size: traced by tracemalloc
(every allocation of the interpreter's allocators, which the decoding makes all of its buffers
with) and, on Linux, the resident set's high-water mark.

Targets: at 16 MiB and above at most 2x the memory copy; at 1 MiB at least 100x faster than the
concatenating loop; peak extra memory (traced) at most 1.1x the upload.

Each row's decode and memory copy alternate round by round; "x copy" is the best decode over
the best copy, and "rounds" the spread (lowest to highest) of the rounds' own ratios, against
which the target is judged. The speed-up over the loop is judged over every pairing of a loop
round with a decode round. The traced peak is exact, one figure. Verdicts:

    met            the whole spread meets the target
    ABOVE TARGET   the whole spread misses it (BELOW TARGET for the speed-up)
    within noise   the spread straddles the target: this run cannot tell (run again)
    no target      the figure is shown for comparison only; the legend under the table says why

Exit status: 1 only when a target is missed beyond the noise, else 0.
"""

import argparse
import asyncio
import io
import os
import sys
import tempfile
import time
import tracemalloc

from starlette.datastructures import FormData, UploadFile

from kestrava import RequestLitAPI

from _verdict import NO_TARGET, Tally, show, spread  # benchmarks/, this script's own directory

MiB = 1024 * 1024
GiB = 1024 * MiB
TARGET_COPY_RATIO = 2.0
TARGET_LOOP_SPEEDUP = 100.0
TARGET_PEAK = 1.1


class Service(RequestLitAPI):
    def load_model(self):
        return None

    def predict(self, batch_info):
        return batch_info

    def encode_response(self, predictions_info):
        return predictions_info


class IteratedBytesIO(io.BytesIO):
    pass


class Form:
    """The three calls decode_request makes of a form mapping, over one upload."""

    def __init__(self, upload):
        self.upload = upload

    def keys(self):
        return ["request"]

    def get(self, key):
        raise KeyError(key)

    def getlist(self, key):
        return [self.upload]


def repeats_for(size):
    return 5 if size >= 128 * MiB else 9 if size >= 8 * MiB else 25


def best_time(run, prepare, repeats):
    best = float("inf")
    for _ in range(repeats):
        arg = prepare()
        start = time.perf_counter()
        result = run(arg)
        best = min(best, time.perf_counter() - start)
        del result, arg
    return best


def decode_and_copy_times(api, source, data, repeats):
    """Every round's decode time and memory-copy time, the two alternating round by round."""
    view = memoryview(data)
    decode_times, copy_times = [], []
    for _ in range(repeats):
        copy_times.append(best_time(lambda _: bytes(view), lambda: None, 1))
        decode_times.append(best_time(api.decode_request, source.form, 1))
    return decode_times, copy_times


# ------------------------------------------------------------------------------------------
# Upload sources: each makes a fresh form whose upload stands at the start of its content.


class MemorySource:
    name = "memory"
    timing_target = True

    def __init__(self, data, workdir):
        self.file = io.BytesIO()
        view = memoryview(data)
        for start in range(0, len(data), 64 * 1024):
            self.file.write(view[start : start + 64 * 1024])

    def form(self):
        self.file.seek(0)
        return Form(UploadFile(self.file, filename="upload.bin"))

    def close(self):
        self.file.close()


class DiskSource:
    name = "disk"
    timing_target = True

    def __init__(self, data, workdir):
        path = os.path.join(workdir, f"upload-{len(data)}.bin")
        with open(path, "wb") as out:
            out.write(data)
        self.file = open(path, "rb")

    def form(self):
        self.file.seek(0)
        return Form(UploadFile(self.file, filename="upload.bin"))

    def close(self):
        self.file.close()


class SpooledSource:
    """Starlette's own multipart parser builds the form, so the upload is what a server gets
    (importing kestrava imports LitServe, which sets the parser's spooling limit)."""

    name = "spooled"
    timing_target = True

    def __init__(self, data, workdir):
        from starlette.requests import Request

        boundary = "kestrava-bench-boundary"
        body = b"".join(
            [
                f"--{boundary}\r\n".encode(),
                b'Content-Disposition: form-data; name="request"; filename="upload.bin"\r\n',
                b"Content-Type: application/octet-stream\r\n\r\n",
                data,
                f"\r\n--{boundary}--\r\n".encode(),
            ]
        )
        scope = {
            "type": "http",
            "method": "POST",
            "path": "/predict",
            "headers": [(b"content-type", f"multipart/form-data; boundary={boundary}".encode())],
        }

        async def parse():
            sent = False

            async def receive():
                nonlocal sent
                if sent:
                    return {"type": "http.disconnect"}
                sent = True
                return {"type": "http.request", "body": body, "more_body": False}

            return await Request(scope, receive).form()

        self.formdata = asyncio.run(parse())
        del body
        self.upload = self.formdata.getlist("request")[0]
        assert isinstance(self.formdata, FormData)

    def form(self):
        self.upload.file.seek(0)
        return self.formdata

    def close(self):
        self.upload.file.close()


class IteratedSource(MemorySource):
    name = "iterated"
    timing_target = False  # shown for the cost of iterating; the speed targets are the standard types'

    def __init__(self, data, workdir):
        self.file = IteratedBytesIO(data)


SOURCES = [MemorySource, DiskSource, SpooledSource, IteratedSource]


# ------------------------------------------------------------------------------------------
# Peak memory


def rss_high_water_available():
    return sys.platform.startswith("linux") and os.path.exists("/proc/self/clear_refs")


def _release_free_memory():
    """Hands memory that the C allocator keeps after frees back to the system (glibc), so
    that the resident high-water mark measures what a decode adds."""
    try:
        import ctypes

        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def peak_extra(api, source):
    """(traced peak, resident high-water) above the state before one decode, in bytes."""
    form = source.form()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        traced_before = tracemalloc.get_traced_memory()[0]
        decoded = api.decode_request(form)
        traced_peak = tracemalloc.get_traced_memory()[1] - traced_before
    finally:
        tracemalloc.stop()
    del decoded

    rss_peak = None
    if rss_high_water_available():
        form = source.form()
        _release_free_memory()
        try:
            with open("/proc/self/clear_refs", "w") as clear:
                clear.write("5")  # resets VmHWM to the current resident size
        except OSError:
            return traced_peak, None
        rss_before = _status_kib("VmRSS") * 1024
        decoded = api.decode_request(form)
        rss_peak = _status_kib("VmHWM") * 1024 - rss_before
        del decoded
    return traced_peak, rss_peak


# ------------------------------------------------------------------------------------------


def python_loop_times(data, repeats):
    def concatenate(file):
        content = b""
        for chunk in file:
            content += chunk
        return content

    return [best_time(concatenate, lambda: io.BytesIO(data), 1) for _ in range(repeats)]


# Why a row's "x copy" has no target, by the marker its verdict column shows.
NO_TARGET_REASONS = {
    1: "the memory-copy target starts at 16 MiB (at 1 MiB the speed target is the Python loop's, below)",
    2: "iterated is not a standard file type: shown for the cost of iterating (the memory-copy"
    " target is the standard types')",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument(
        "sizes", nargs="*", type=int, metavar="MIB", help="upload sizes to time, in MiB (default: 1 16 256)"
    )
    sizes = [size * MiB for size in parser.parse_args().sizes] or [1 * MiB, 16 * MiB, 256 * MiB]
    sys.stdout.reconfigure(line_buffering=True)  # each line as it is printed, into a pipe too
    api = Service(model_path="unused")
    tally = Tally()
    exempt = set()  # the markers of the rows shown without a speed target
    decodes_at_1mib = {}
    print(f"Python {sys.version.split()[0]} on {sys.platform}; per row the best of its rounds, and the rounds' spread")
    print(
        f"{'size':>8} {'source':>9} {'decode':>10} {'GiB/s':>7} {'memcpy':>10} {'x copy':>7} {'rounds':>11}"
        f"  {'verdict':<16} {'peak traced':>12} {'peak RSS':>9}  verdict"
    )
    with tempfile.TemporaryDirectory(prefix="kestrava-bench-") as workdir:
        for size in sizes:
            data = os.urandom(size)  # binary content: a newline every 256 bytes or so
            repeats = repeats_for(size)
            for source_class in SOURCES:
                source = source_class(data, workdir)
                try:
                    check = api.decode_request(source.form())["request"][0].getbuffer()
                    assert check == memoryview(data), f"{source.name}: wrong bytes"
                    del check
                    decode_times, copy_times = decode_and_copy_times(api, source, data, repeats)
                    traced, rss = peak_extra(api, source)
                finally:
                    source.close()
                decode_time, copy_time = min(decode_times), min(copy_times)
                ratio = decode_time / copy_time
                rounds = spread(d / c for d, c in zip(decode_times, copy_times))
                label = f"{source.name} at {size // MiB} MiB"
                if size < 16 * MiB or not source.timing_target:
                    marker = 1 if size < 16 * MiB else 2
                    exempt.add(marker)
                    speed_verdict = f"{NO_TARGET} [{marker}]"
                else:
                    speed_verdict = tally.judge(f"{label}: {show(rounds)}x a memory copy", rounds, TARGET_COPY_RATIO, False)
                traced_ratio = traced / size
                peak_verdict = tally.judge(
                    f"{label}: peak {traced_ratio:.2f}x the upload", (traced_ratio, traced_ratio), TARGET_PEAK, False
                )
                rss_text = f"{rss / size:8.2f}x" if rss is not None else f"{'n/a':>9}"
                print(
                    f"{size // MiB:>5}MiB {source.name:>9} {decode_time * 1e3:8.2f}ms"
                    f" {size / GiB / decode_time:7.2f} {copy_time * 1e3:8.2f}ms {ratio:6.2f}x {show(rounds):>10}x"
                    f"  {speed_verdict:<16} {traced_ratio:11.2f}x {rss_text}  {peak_verdict}"
                )
                if size == 1 * MiB:
                    decodes_at_1mib[source.name] = decode_times
            del data
        print(
            "  x copy: best decode / best copy; rounds: the rounds' decode / copy, lowest-highest,"
            " which the verdict judges"
        )
        for marker in sorted(exempt):
            print(f"  [{marker}] no target: {NO_TARGET_REASONS[marker]}")

        if decodes_at_1mib:
            loop_times = python_loop_times(os.urandom(1 * MiB), 3)
            print()
            loop_ms = [seconds * 1e3 for seconds in loop_times]
            print(
                f"Python loop (content += chunk) over a 1 MiB io.BytesIO: {min(loop_ms):.1f}ms"
                f" (rounds {show(spread(loop_ms), 1)}ms)"
            )
            print("  speed-up: best loop / best decode; rounds: every loop round against every decode round")
            for name, decode_times in decodes_at_1mib.items():
                speedup = min(loop_times) / min(decode_times)
                rounds = (min(loop_times) / max(decode_times), max(loop_times) / min(decode_times))
                verdict = tally.judge(
                    f"{name} at 1 MiB: {show(rounds, 0)}x faster than the Python loop", rounds, TARGET_LOOP_SPEEDUP, True
                )
                print(f"  decode from {name:>8}: {speedup:8.0f}x faster   rounds {show(rounds, 0):>12}x  {verdict}")

    print()
    print(
        f"targets: <= {TARGET_COPY_RATIO}x a memory copy at 16 MiB and above (standard file types),"
        f" >= {TARGET_LOOP_SPEEDUP:.0f}x the Python loop at 1 MiB, peak extra memory <= {TARGET_PEAK}x the upload"
    )
    for line in tally.closing_lines():
        print(line)
    return tally.exit_status()


if __name__ == "__main__":
    sys.exit(main())
