"""Serving throughput of the bundled example against a plain LitServe service, over real HTTP.

    python benchmarks/bench_serve.py                 # from the repository root, kestrava installed
    python benchmarks/bench_serve.py --rounds 9

Two servers run side by side on free loopback ports, each from its own temporary directory:

    kestrava   examples/npy_service.py's NpyStatsAPI, served with run_serve (RequestLitAPI decodes
               the form natively)
    plain      a litserve.LitAPI written in Python that decodes the same form the straightforward
               way (upload.file.read() into io.BytesIO) and shares the example's predict and
               encode_response, so that only the decoding differs

Both are measured in turns (--rounds rounds, 9 by default, after a warm-up):

    small form     two text fields and one 1 KiB .npy, 16 concurrent clients, 2,000 requests:
                   requests per second
    large uploads  one 16 MiB .npy per request, 4 concurrent clients, 32 requests: MiB/s of
                   upload bodies

Targets: kestrava at least 0.95x the plain service on small forms and 1.0x on large uploads.
Every response is checked (status 200, the upload's sha256); a failed request stops the run.

The two services run back to back in every round, so each round gives one ratio (kestrava /
plain); the machine's swings from round to round (often +-10%, alike for both services) move
that ratio far less than either figure. Each round's figures and ratio are printed as the round
ends; after the last round, per case: each service's best figure and the spread of its rounds,
the ratio of the best runs, and the median and spread (lowest to highest) of the rounds'
ratios. A target is judged against that spread:

    met            every round's ratio meets the target
    BELOW TARGET   every round's ratio is below it
    within noise   the rounds straddle it: this run cannot tell (run again, or with more --rounds)

Exit status: 1 only when a target is BELOW TARGET (missed beyond the noise), else 0; a failed
request raises.
"""

import argparse
import asyncio
import hashlib
import io
import os
import platform
import statistics
import sys
import tempfile
import time
from pathlib import Path

import httpx
import litserve
import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

from _server import serve  # noqa: E402  (starting and ending servers is shared with the tests)
from _verdict import Tally, show, spread  # noqa: E402  (benchmarks/, this script's own directory)

KiB = 1024
MiB = 1024 * KiB
TARGET_SMALL = 0.95
TARGET_LARGE = 1.0

KESTRAVA_SERVICE = """
    import sys

    from kestrava import run_serve
    from examples.npy_service import NpyStatsAPI

    if __name__ == "__main__":
        run_serve([NpyStatsAPI()], port=int(sys.argv[1]), host="127.0.0.1")
"""

PLAIN_SERVICE = """
    import io
    import sys

    import litserve as ls
    import numpy as np
    from fastapi import Request

    from examples.npy_service import WEIGHTS_PATH, NpyStatsAPI


    class PlainNpyStatsAPI(ls.LitAPI):
        file_keyword = "request"

        def setup(self, device):
            self.model = np.load(WEIGHTS_PATH, allow_pickle=False)

        def decode_request(self, request: Request):
            decoded = {key: request.get(key) for key in request.keys() if key != self.file_keyword}
            uploads = request.getlist(self.file_keyword)
            decoded[self.file_keyword] = [io.BytesIO(upload.file.read()) for upload in uploads]
            decoded["filenames"] = [upload.filename for upload in uploads]
            return decoded

        # The same work after decoding as the example's.
        predict = NpyStatsAPI.predict
        encode_response = NpyStatsAPI.encode_response


    if __name__ == "__main__":
        ls.LitServer(PlainNpyStatsAPI(), accelerator="auto", devices="auto").run(port=int(sys.argv[1]), host="127.0.0.1")
"""


def npy_bytes(size, seed):
    array = np.random.default_rng(seed).standard_normal((size - 128) // 8)
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def encoded_form(fields, uploads):
    """The body and headers of a multipart form, built once so that clients only send bytes."""
    files = [("request", (name, data, "application/octet-stream")) for name, data in uploads]
    request = httpx.Request("POST", "http://127.0.0.1/predict", data=fields, files=files)
    body = request.read()
    return body, {"content-type": request.headers["content-type"]}


async def drive(url, body, headers, digest, requests, clients):
    """Sends `requests` posts over `clients` concurrent connections; returns the elapsed seconds."""
    remaining = requests
    limits = httpx.Limits(max_connections=clients, max_keepalive_connections=clients)
    timeout = httpx.Timeout(300.0, connect=10.0)
    async with httpx.AsyncClient(limits=limits, timeout=timeout, trust_env=False) as client:

        async def client_loop():
            nonlocal remaining
            while remaining > 0:
                remaining -= 1
                response = await client.post(url, content=body, headers=headers)
                if response.status_code != 200:
                    raise RuntimeError(f"{url}: {response.status_code} {response.text[:200]}")
                if response.json()["uploads"][0]["sha256"] != digest:
                    raise RuntimeError(f"{url}: the upload came back with another sha256")

        start = time.perf_counter()
        await asyncio.gather(*(client_loop() for _ in range(clients)))
        return time.perf_counter() - start


def measure(urls, case, rounds):
    """Elapsed seconds of every measured run of each service, and what a run moves (requests, or
    MiB of bodies); the services take turns, and which goes first alternates from round to
    round. Each round's figures are printed as the round ends."""
    body, headers = encoded_form(case["fields"], case["uploads"])
    digest = hashlib.sha256(case["uploads"][0][1]).hexdigest()
    amount = case["requests"] * (len(body) / MiB if case["unit"] == "MiB/s" else 1)
    runs = {name: [] for name in urls}
    print(f"{case['name']}: warm-up, then {rounds} rounds")
    for url in urls.values():  # warm-up: connections, caches, first allocations
        asyncio.run(drive(url, body, headers, digest, case["warmup"], case["clients"]))
    order = list(urls)
    for done in range(1, rounds + 1):
        for name in order:
            runs[name].append(asyncio.run(drive(urls[name], body, headers, digest, case["requests"], case["clients"])))
        order.reverse()
        figures = {name: amount / seconds[-1] for name, seconds in runs.items()}
        shown = ", ".join(f"{name} {figure:.1f} {case['unit']}" for name, figure in figures.items())
        print(f"  round {done}/{rounds}: {shown}; ratio {figures['kestrava'] / figures['plain']:.3f}")
    return runs, amount


def report(title, unit, amount, runs, target, tally):
    """Prints each service's best figure (amount / seconds), the spread of its rounds and every
    run's figure, then the ratios, and judges the rounds' ratios against the target."""
    print(title)
    figures = {name: [amount / elapsed for elapsed in seconds] for name, seconds in runs.items()}
    for name, values in figures.items():
        print(
            f"  {name:<10} {max(values):8.1f} {unit}   best; rounds {show(spread(values), 1)}"
            f"   (runs: {' '.join(f'{f:.1f}' for f in values)})"
        )
    best_ratio = max(figures["kestrava"]) / max(figures["plain"])
    ratios = [k / p for k, p in zip(figures["kestrava"], figures["plain"])]
    ratio = statistics.median(ratios)
    verdict = tally.judge(title.split(",")[0], spread(ratios), target, at_least=True)
    print(f"  ratio      {best_ratio:8.3f}         kestrava / plain, best runs")
    print(
        f"  ratio      {ratio:8.3f}         kestrava / plain, median of the rounds; rounds "
        f"{show(spread(ratios), 3)}; target >= {target:.2f}: {verdict}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=9, help="measured runs per service and case (default 9)")
    parser.add_argument(
        "--small-requests", type=int, default=2000, help="requests per run of the small-form case (default 2000)"
    )
    parser.add_argument(
        "--large-requests", type=int, default=32, help="requests per run of the 16 MiB upload case (default 32)"
    )
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # each line as it is printed, into a pipe too

    print(
        f"bench_serve: CPython {platform.python_version()}, litserve {litserve.__version__}, "
        f"{os.cpu_count()} CPUs, {platform.system()} {platform.machine()}"
    )
    tally = Tally()
    small = {
        "name": "small form",
        "unit": "req/s",
        "fields": {"note": "hello", "unit": "m/s"},
        "uploads": [("small.npy", npy_bytes(KiB, seed=1))],
        "clients": 16,
        "requests": args.small_requests,
        "warmup": 200,
    }
    large = {
        "name": "16 MiB uploads",
        "unit": "MiB/s",
        "fields": {},
        "uploads": [("large.npy", npy_bytes(16 * MiB, seed=2))],
        "clients": 4,
        "requests": args.large_requests,
        "warmup": 4,
    }

    print("starting both servers")
    with tempfile.TemporaryDirectory(prefix="bench-serve-") as tmp:
        with serve(Path(tmp) / "kestrava", script=KESTRAVA_SERVICE) as ours, serve(
            Path(tmp) / "plain", script=PLAIN_SERVICE
        ) as plain:
            urls = {"kestrava": ours.url + "/predict", "plain": plain.url + "/predict"}

            runs, amount = measure(urls, small, args.rounds)
            report(
                f"small form (2 fields + 1 KiB .npy), {small['clients']} clients, "
                f"{small['requests']} requests, {args.rounds} rounds:",
                "req/s",
                amount,
                runs,
                TARGET_SMALL,
                tally,
            )
            runs, amount = measure(urls, large, args.rounds)
            report(
                f"16 MiB uploads, {large['clients']} clients, {large['requests']} requests, {args.rounds} rounds:",
                "MiB/s",
                amount,
                runs,
                TARGET_LARGE,
                tally,
            )
    for line in tally.closing_lines():
        print(line)
    return tally.exit_status()


if __name__ == "__main__":
    sys.exit(main())
