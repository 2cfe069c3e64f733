"""Serving over HTTP with the real LitServe: the bundled example, a hook that adds a route, an
OpenAI-style chat service and the command-line launcher. Every server runs in its own temporary
directory on a free loopback port and is ended with all of its worker processes."""

import hashlib
import importlib.util
import io
import json

import httpx
import numpy as np
import pytest

from _server import REPO, serve

KiB = 1024
MiB = 1024 * KiB
# Straight to the loopback server, whatever proxy the environment names.
HTTP = {"timeout": httpx.Timeout(120.0, connect=10.0), "trust_env": False}

pytestmark = pytest.mark.server


def load_example():
    spec = importlib.util.spec_from_file_location("npy_service_example", REPO / "examples" / "npy_service.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def npy_bytes(size, seed):
    """A .npy file of exactly `size` bytes: a 128-byte header and float64 noise."""
    array = np.random.default_rng(seed).standard_normal((size - 128) // 8)
    buffer = io.BytesIO()
    np.save(buffer, array)
    data = buffer.getvalue()
    assert len(data) == size
    return data


NPY_SERVICE = """
    import sys

    from kestrava import run_serve
    from examples.npy_service import NpyStatsAPI


    def add_routes(server):
        @server.app.get("/ping")
        def ping():
            return {"pong": True}

        return "ignored"


    if __name__ == "__main__":
        run_serve([NpyStatsAPI()], port=int(sys.argv[1]), host="127.0.0.1", before_serve=add_routes)
"""


@pytest.fixture(scope="module")
def npy_server(tmp_path_factory):
    with serve(tmp_path_factory.mktemp("npy-server"), script=NPY_SERVICE) as server:
        yield server


@pytest.mark.parametrize(
    "size, count",
    [(None, 0), (10 * KiB, 3), (2 * MiB, 2), (64 * MiB, 1)],
    ids=["fields-only", "10KiB", "2MiB", "64MiB"],
)
def test_uploads_come_back_with_names_sizes_and_digests(npy_server, tmp_path, size, count):
    uploads = [(f"part-{i}.npy", npy_bytes(size, seed=i)) for i in range(count)]
    fields = {"note": "hello", "unit": "m/s"}
    files = [("request", (name, data, "application/octet-stream")) for name, data in uploads]
    # Without files httpx sends the fields url-encoded, which LitServe reads as a form as well.
    response = httpx.post(npy_server.url + "/predict", data=fields, files=files, **HTTP)
    assert response.status_code == 200, response.text
    answer = response.json()
    assert answer["fields"] == fields
    assert [(u["filename"], u["size"], u["sha256"]) for u in answer["uploads"]] == [
        (name, len(data), hashlib.sha256(data).hexdigest()) for name, data in uploads
    ]
    # The rest (shapes and the model's scores) is what the same service gives in process.
    for name, data in uploads:
        (tmp_path / name).write_bytes(data)
    in_process = load_example().NpyStatsAPI().debug(file_list=[str(tmp_path / name) for name, _ in uploads], params=fields)
    assert answer == in_process


def npy_of(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def npy_header(descr, shape):
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(buffer, {"descr": descr, "fortran_order": False, "shape": shape})
    return buffer.getvalue()


CANNOT_SCORE = "has no finite score: it holds NaN or infinity, or values too large"
# (file name, bytes, the detail of the 400 after the name)
BAD_UPLOADS = [
    ("empty.npy", b"", "is empty"),
    ("notes.txt", b"just text\n", "is not a .npy file: no .npy header"),
    ("strings.npy", npy_of(np.array(["a", "b"])), "is not a numeric array: its dtype is <U1"),
    ("records.npy", npy_of(np.zeros(2, dtype=[("a", "<f8"), ("b", "<i4")])),
     "is not a numeric array: its dtype is [('a', '<f8'), ('b', '<i4')]"),
    ("objects.npy", npy_header("|O", (1,)), "is not a numeric array: its dtype is object"),
    # 80 TB promised in 220 bytes: refused before numpy would allocate the array
    ("huge.npy", npy_header("<f8", (10**13,)) + bytes(92),
     "is cut short: its header promises 80000000000000 bytes of data, 92 sent"),
    ("short.npy", npy_of(np.arange(3.0))[:-1], "is cut short: its header promises 24 bytes of data, 23 sent"),
    ("negative.npy", npy_header("<f8", (-1,)), "has an unreadable .npy header: negative dimensions are not allowed"),
    ("magic.npy", b"\x93NUMPY", "has an unreadable .npy header: EOF: reading magic string, expected 8 bytes got 6"),
    ("nan.npy", npy_of(np.array([1.0, np.nan])), CANNOT_SCORE),
    ("inf.npy", npy_of(np.array([-np.inf, 1.0])), CANNOT_SCORE),
    ("large.npy", npy_of(np.full(4, 1e308)), CANNOT_SCORE),  # finite, but their mean overflows
]


def test_an_upload_that_cannot_be_scored_is_answered_400_with_what_is_wrong(npy_server):
    logged_before = len(npy_server.log())
    got, expected = [], []
    for name, data, detail in BAD_UPLOADS:
        # beside a valid upload, which does not save the request
        files = [("request", ("good.npy", npy_of(np.ones(3)))), ("request", (name, data))]
        response = httpx.post(npy_server.url + "/predict", files=files, **HTTP)
        got.append((name, response.status_code, response.json()["detail"]))
        expected.append((name, 400, f"{name} {detail}"))
    assert got == expected
    assert "Traceback" not in npy_server.log()[logged_before:]


BOUNDARY = "b0undary"
TINY_NPY = npy_of(np.arange(3.0))


def field(name, value=b"x"):
    return f'Content-Disposition: form-data; name="{name}"'.encode(), value


def upload(filename, data=TINY_NPY):
    return f'Content-Disposition: form-data; name="request"; filename="{filename}"'.encode(), data


def multipart(*parts, closed=True, media_type="multipart/form-data"):
    """A request of raw multipart parts, each (its header lines, its value), with the closing
    boundary or without it."""
    body = b"".join(b"--%s\r\n%s\r\n\r\n%s\r\n" % (BOUNDARY.encode(), head, value) for head, value in parts)
    if closed:
        body += b"--%s--\r\n" % BOUNDARY.encode()
    return dict(content=body, headers={"content-type": f"{media_type}; boundary={BOUNDARY}"})


def cut(request, size):
    """The request with the last `size` bytes of its body left off."""
    return dict(request, content=request["content"][:-size])


def url_encoded(body, media_type="application/x-www-form-urlencoded"):
    return dict(content=body, headers={"content-type": media_type})


FILE_FIELD_IS_NO_UPLOAD = (400, "field 'request' must be a file upload")
NOT_A_FORM = (415, "the request must be a form: send multipart/form-data or application/x-www-form-urlencoded")
LITSERVE_FAILURE = (500, "Internal server error")
BAD_BODIES = {
    # a part without a file name is a text field
    "text under the file field": (dict(files=[("request", (None, b"abc"))]), FILE_FIELD_IS_NO_UPLOAD),
    "text beside a file": (
        dict(files=[("request", ("a.npy", npy_bytes(256, seed=1))), ("request", (None, b"abc"))]),
        FILE_FIELD_IS_NO_UPLOAD,
    ),
    "url-encoded text under the file field": (dict(data={"request": "abc"}), FILE_FIELD_IS_NO_UPLOAD),
    "JSON object": (dict(json={}), NOT_A_FORM),
    "JSON array": (dict(json=[1, 2]), NOT_A_FORM),
    "JSON text": (dict(json="abc"), NOT_A_FORM),
    "JSON null": (dict(content=b"null", headers={"content-type": "application/json"}), NOT_A_FORM),
    # LitServe fails on these before the service sees them (the README says so)
    "empty body": (dict(content=b""), LITSERVE_FAILURE),
    "neither JSON nor a form": (dict(content=b"hello", headers={"content-type": "text/plain"}), LITSERVE_FAILURE),
    "multipart without a boundary": (
        dict(content=b"x", headers={"content-type": "multipart/form-data"}),
        LITSERVE_FAILURE,
    ),
    "multipart with another boundary": (
        dict(
            content=b'--other\r\nContent-Disposition: form-data; name="a"\r\n\r\nx\r\n--other--\r\n',
            headers={"content-type": "multipart/form-data; boundary=expected"},
        ),
        LITSERVE_FAILURE,
    ),
    # a form under a media type that LitServe does not take for one, and reads as JSON
    "multipart in upper case": (multipart(field("note"), media_type="Multipart/Form-Data"), LITSERVE_FAILURE),
    "url-encoded with a charset": (
        url_encoded(b"note=x", "application/x-www-form-urlencoded; charset=utf-8"),
        LITSERVE_FAILURE,
    ),
    # Starlette refuses these with 400, which LitServe turns into a 500
    "a part without a name": (multipart((b"Content-Disposition: form-data", b"x")), LITSERVE_FAILURE),
    "a file part without a name": (
        multipart((b'Content-Disposition: form-data; filename="a.npy"', TINY_NPY)),
        LITSERVE_FAILURE,
    ),
    "a part without Content-Disposition": (multipart((b"Content-Type: text/plain", b"x")), LITSERVE_FAILURE),
    "a header line of 4225 bytes (field name)": (multipart(field("n" * 4186)), LITSERVE_FAILURE),
    "a header line of 4225 bytes (file name)": (multipart(upload("f" * 4166)), LITSERVE_FAILURE),
    "a part with 9 header lines": (
        multipart((field("note")[0] + b"".join(b"\r\nX-Extra-%d: 1" % i for i in range(8)), b"x")),
        LITSERVE_FAILURE,
    ),
    "1001 fields": (multipart(*(field(f"f{i}") for i in range(1001))), LITSERVE_FAILURE),
    "1001 files": (multipart(*(upload(f"{i}.npy") for i in range(1001))), LITSERVE_FAILURE),
    "1001 url-encoded fields": (url_encoded(b"&".join(b"f%d=x" % i for i in range(1001))), LITSERVE_FAILURE),
    "a text part of 1 MiB + 1": (multipart(field("note", b"x" * (MiB + 1))), LITSERVE_FAILURE),
    "a url-encoded value of 1 MiB + 1": (url_encoded(b"note=" + b"x" * (MiB + 1)), LITSERVE_FAILURE),
    "a url-encoded name of 1 MiB + 1": (url_encoded(b"n" * (MiB + 1) + b"=x"), LITSERVE_FAILURE),
}


def test_a_clients_mistakes_are_answered_4xx_without_a_traceback(npy_server):
    def answers(bodies):
        logged_before = len(npy_server.log())
        got = {}
        for name, (request, _) in bodies.items():
            response = httpx.post(npy_server.url + "/predict", **request, **HTTP)
            got[name] = (response.status_code, response.json()["detail"])
        assert got == {name: expected for name, (_, expected) in bodies.items()}
        return npy_server.log()[logged_before:]

    mistakes = {name: case for name, case in BAD_BODIES.items() if case[1] != LITSERVE_FAILURE}
    assert "Traceback" not in answers(mistakes)
    failures = {name: case for name, case in BAD_BODIES.items() if case[1] == LITSERVE_FAILURE}
    assert "Traceback" in answers(failures)  # LitServe reports its own failures

    files = [("request", ("after.npy", npy_bytes(256, seed=2), "application/octet-stream"))]
    response = httpx.post(npy_server.url + "/predict", data={"note": "still fine"}, files=files, **HTTP)
    assert response.status_code == 200, response.text
    assert response.json()["fields"] == {"note": "still fine"}


# Bodies that reach predict, and the fields and upload names it gets: (request, fields, file names).
LET_THROUGH = {
    # at the limits of the 500s above
    "1000 fields": (multipart(*(field(f"f{i}") for i in range(1000))), {f"f{i}": "x" for i in range(1000)}, []),
    "1000 files": (multipart(*(upload(f"{i}.npy") for i in range(1000))), {}, [f"{i}.npy" for i in range(1000)]),
    "a text part of 1 MiB": (multipart(field("note", b"x" * MiB)), {"note": "x" * MiB}, []),
    "a header line of 4224 bytes": (multipart(field("n" * 4185)), {"n" * 4185: "x"}, []),
    "a part with 8 header lines": (
        multipart((field("note")[0] + b"".join(b"\r\nX-Extra-%d: 1" % i for i in range(7)), b"x")),
        {"note": "x"},
        [],
    ),
    # ended early: the parser drops the unfinished part without an error
    "no closing boundary": (multipart(field("note", b"hello"), closed=False), {}, []),
    "no closing boundary after a file": (multipart(upload("a.npy"), closed=False), {}, []),
    "cut inside the second part": (
        cut(multipart(field("note", b"hello"), upload("a.npy")), 40),
        {"note": "hello"},
        [],
    ),
}


def test_what_the_web_stack_lets_through_reaches_predict_as_the_readme_says(npy_server):
    got, expected = {}, {}
    for name, (request, fields, filenames) in LET_THROUGH.items():
        response = httpx.post(npy_server.url + "/predict", **request, **HTTP)
        answer = response.json() if response.status_code == 200 else {"fields": response.text, "uploads": []}
        got[name] = (response.status_code, answer["fields"], [item["filename"] for item in answer["uploads"]])
        expected[name] = (200, fields, filenames)
    assert got == expected


def test_route_added_by_the_hook_answers(npy_server):
    response = httpx.get(npy_server.url + "/ping", **HTTP)
    assert response.status_code == 200
    assert response.json() == {"pong": True}


CHAT_SERVICE = """
    import sys

    from kestrava import BaseLitAPI, OpenAISpec, run_serve


    class ShoutingChat(BaseLitAPI):
        def load_model(self):
            return str.upper

        def decode_request(self, request):
            return request.messages[-1].content

        def predict(self, batch_info):
            yield self.model(batch_info)

        def encode_response(self, predictions_info):
            for text in predictions_info:
                yield {"role": "assistant", "content": text}


    if __name__ == "__main__":
        run_serve([ShoutingChat()], port=int(sys.argv[1]), host="127.0.0.1", spec=OpenAISpec())
"""


def test_openai_spec_serves_chat_completions(tmp_path):
    request = {"model": "shouting", "messages": [{"role": "user", "content": "hello there"}]}
    with serve(tmp_path, script=CHAT_SERVICE) as server:
        response = httpx.post(server.url + "/v1/chat/completions", json=request, **HTTP)
        streamed = httpx.post(server.url + "/v1/chat/completions", json={**request, "stream": True}, **HTTP)
    assert response.status_code == 200, response.text
    message = response.json()["choices"][0]["message"]
    assert (message["role"], message["content"]) == ("assistant", "HELLO THERE")
    assert streamed.status_code == 200
    assert streamed.headers["content-type"].startswith("text/event-stream")
    events = [line[len("data: ") :] for line in streamed.text.splitlines() if line.startswith("data: ")]
    assert events[-1] == "[DONE]"
    deltas = [json.loads(event)["choices"][0]["delta"] for event in events[:-1]]
    assert "".join(delta["content"] or "" for delta in deltas) == "HELLO THERE"


def test_launcher_serves_the_bundled_example(tmp_path):
    argv = ["-m", "kestrava.cli", "--api-list", "examples.npy_service.api", "--host", "127.0.0.1", "--port", "{port}"]
    data = npy_bytes(10 * KiB, seed=7)
    with serve(tmp_path, argv=argv) as server:
        response = httpx.post(
            server.url + "/predict",
            data={"note": "from the launcher"},
            files=[("request", ("a.npy", data, "application/octet-stream"))],
            **HTTP,
        )
    assert response.status_code == 200, response.text
    assert response.json()["fields"] == {"note": "from the launcher"}
    assert response.json()["uploads"][0]["sha256"] == hashlib.sha256(data).hexdigest()
    # LitServe writes its client into the working directory: the temporary one.
    assert (tmp_path / "client.py").exists()
