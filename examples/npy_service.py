"""A Kestrava service that reports on uploaded .npy arrays.

A request is a multipart form: any number of .npy files under the key "request",
and any plain text fields. The answer lists, for every upload, its file name, its
size in bytes, its sha256, its shape and the score that a tiny linear model gives
the array, and echoes the plain fields:

    {"fields": {"note": "hello"},
     "uploads": [{"filename": "a.npy", "size": 928, "sha256": "…", "shape": [100],
                  "score": 31.19…}]}

Serve it (from the repository root):

    scripts/serve-example
    # or, with kestrava installed:
    python -m kestrava.cli --api-list examples.npy_service.api --host 127.0.0.1 --port 8000
    python -m examples.npy_service

Ask it (scripts/serve-example writes build/sample.npy; any .npy file will do):

    curl -F request=@build/sample.npy -F note=hello http://127.0.0.1:8000/predict

Text under "request" instead of a file is answered 400, a body that is not a form 415. An
upload that cannot be scored is answered 400 as well, with a detail that names it and says why:
it is empty; it is not a .npy file (no .npy header); its array is not numeric; its header promises
more bytes than it holds (checked before anything is allocated for the array); or the array's
score is not a finite number (NaN or infinity in it, or values too large), which JSON cannot carry.
"""

import hashlib
import io
import math
import os

import numpy as np
from numpy.lib import format as npy_format

from kestrava import HTTPException, RequestLitAPI, run_serve

# The weights ship next to this file (examples/make_weights.py writes them).
WEIGHTS_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "npy_service_weights.npy")

# Booleans, integers, floats, complex numbers, dates and time spans: what the features read as numbers.
NUMERIC_KINDS = "biufcmM"


def load_array(name, data):
    """The array in an upload's bytes, read only once its header has shown that the bytes hold
    a whole numeric array; anything else is the client's mistake, answered 400."""
    if not data:
        raise HTTPException(400, f"{name} is empty")
    if not data.startswith(b"\x93NUMPY"):  # how every .npy file begins
        raise HTTPException(400, f"{name} is not a .npy file: no .npy header")
    stream = io.BytesIO(data)
    try:
        major, _ = npy_format.read_magic(stream)
        # From version 2.0 on, the header's length takes 4 bytes rather than 2.
        read_header = npy_format.read_array_header_1_0 if major == 1 else npy_format.read_array_header_2_0
        shape, _, dtype = read_header(stream)
        if dtype.kind not in NUMERIC_KINDS:
            raise HTTPException(400, f"{name} is not a numeric array: its dtype is {dtype}")
        needed, sent = math.prod(shape) * dtype.itemsize, len(data) - stream.tell()
        if needed > sent:
            raise HTTPException(400, f"{name} is cut short: its header promises {needed} bytes of data, {sent} sent")
        stream.seek(0)
        return np.load(stream, allow_pickle=False)
    # How numpy reports a header that it cannot make sense of (a negative or an overflowing
    # shape, an unknown version, a malformed dtype).
    except (ValueError, TypeError, IndexError, OverflowError) as error:
        raise HTTPException(400, f"{name} has an unreadable .npy header: {error}")


def summary_features(array):
    """Mean, standard deviation, minimum, maximum and log(1 + size) of a numeric array of any shape."""
    values = np.asarray(array, dtype=np.float64).ravel()
    if values.size == 0:
        return np.zeros(5)
    return np.array([values.mean(), values.std(), values.min(), values.max(), np.log1p(values.size)])


class NpyStatsAPI(RequestLitAPI):
    # A default model path lets the command-line launcher construct the class with no arguments.
    def __init__(self, model_path=WEIGHTS_PATH, **kwargs):
        super().__init__(model_path, **kwargs)

    def load_model(self):
        # Five feature weights, then the bias.
        return np.load(self.model_path, allow_pickle=False)

    def predict(self, batch_info):
        # batch_info: the plain fields, the uploads (in-memory byte streams) under the file
        # keyword and their names under "filenames".
        uploads = []
        for name, stream in zip(batch_info["filenames"], batch_info[self.file_keyword]):
            data = stream.getvalue()
            array = load_array(name, data)
            score = float(summary_features(array) @ self.model[:-1] + self.model[-1])
            if not math.isfinite(score):
                raise HTTPException(400, f"{name} has no finite score: it holds NaN or infinity, or values too large")
            uploads.append(
                {
                    "filename": name,
                    "size": len(data),
                    "sha256": hashlib.sha256(data).hexdigest(),
                    "shape": list(array.shape),
                    "score": score,
                }
            )
        fields = {key: value for key, value in batch_info.items() if isinstance(value, str)}
        return {"fields": fields, "uploads": uploads}

    def encode_response(self, predictions_info):
        return predictions_info


api = NpyStatsAPI()

if __name__ == "__main__":
    run_serve([api], port=8000, host="127.0.0.1")
