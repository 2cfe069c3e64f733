"""RequestLitAPI.decode_request against a small model of its mapping rules, on random forms:
repeated keys, uploads under any key, chunks of every kind, files that fail part way, closed
and spooled files, file names of any type."""

import io
import tempfile

from fastapi import HTTPException
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kestrava.serve.filebase import RequestLitAPI


class Service(RequestLitAPI):
    def load_model(self):
        return None

    def predict(self, batch_info):
        return batch_info

    def encode_response(self, predictions_info):
        return predictions_info


def model_decode(form, file_keyword):
    """The mapping rules, written out plainly."""
    decoded = {}
    for key in list(form.keys()):
        if key != file_keyword:
            decoded[key] = form.get(key)
    streams, names = [], []
    for upload in form.getlist(file_keyword):
        if not (hasattr(upload, "filename") and hasattr(upload, "file")):
            raise HTTPException(400, f"field {file_keyword!r} must be a file upload")
        names.append(upload.filename)
        content = b""
        for chunk in upload.file:
            content += chunk
        streams.append(io.BytesIO(content))
    decoded[file_keyword] = streams
    decoded["filenames"] = names
    return decoded


# ------------------------------------------------------------------------------------------
# Random forms, as descriptions that build the same form as often as needed


class Form:
    def __init__(self, items):
        self.items = items

    def keys(self):
        return list(dict.fromkeys(key for key, _ in self.items))

    def get(self, key):
        return [value for k, value in self.items if k == key][-1]

    def getlist(self, key):
        return [value for k, value in self.items if k == key]


class Upload:
    def __init__(self, tag, filename, file):
        self.tag = tag
        self.filename = filename
        self.file = file


class UploadWithoutFile:
    def __init__(self, tag, filename):
        self.tag = tag
        self.filename = filename


class Boom(Exception):
    pass


class Chunks:
    """Yields its chunks (made anew for each build) and may fail after some; counts what it gave."""

    def __init__(self, chunk_descs, fail_after):
        self.chunks = [make_chunk(desc) for desc in chunk_descs]
        self.fail_after = fail_after
        self.given = 0

    def __iter__(self):
        for chunk in self.chunks:
            if self.given == self.fail_after:
                raise Boom(self.given)
            self.given += 1
            yield chunk
        if self.fail_after is not None and self.given <= self.fail_after:
            raise Boom("at the end")


class BytesIOSubclass(io.BytesIO):
    pass


def make_chunk(desc):
    kind, value = desc
    if kind == "bytes":
        return bytes(value)
    if kind == "bytearray":
        return bytearray(value)
    if kind == "memoryview":
        return memoryview(bytes(value))
    return value  # str or int: concatenating them fails


def make_file(desc, opened):
    kind = desc[0]
    if kind == "chunks":
        return Chunks(desc[1], desc[2])
    if kind == "value":
        return desc[1]
    _, content, position, closed = desc
    if kind == "bytesio":
        file = io.BytesIO(content)
    elif kind == "bytesio subclass":
        file = BytesIOSubclass(content)
    else:
        file = tempfile.SpooledTemporaryFile(max_size=8 if kind == "spooled rolled" else 1 << 20)
        file.write(content)
    opened.append(file)
    file.seek(position)
    if closed:
        file.close()
    return file


def build(form_desc, opened):
    items = []
    for tag, (key, value_desc) in enumerate(form_desc):
        kind = value_desc[0]
        if kind == "upload":
            _, filename, file_desc = value_desc
            value = Upload(tag, filename, make_file(file_desc, opened))
        elif kind == "upload without file":
            value = UploadWithoutFile(tag, value_desc[1])
        else:
            value = value_desc[1]
        items.append((key, value))
    return Form(items)


content = st.binary(max_size=64) | st.lists(st.sampled_from([b"\n", b"ab", b"\r\n", b"\x00"]), max_size=12).map(b"".join)
chunk = st.tuples(st.sampled_from(["bytes", "bytearray", "memoryview"]), st.binary(max_size=8)) | st.one_of(
    st.tuples(st.just("str"), st.text(max_size=3)), st.tuples(st.just("int"), st.integers())
)
clean_chunk = st.tuples(st.sampled_from(["bytes", "bytearray", "memoryview"]), st.binary(max_size=8))
file_desc = st.one_of(
    st.tuples(st.just("chunks"), st.lists(clean_chunk, max_size=6), st.none()),
    st.tuples(st.just("chunks"), st.lists(chunk, max_size=6), st.none() | st.integers(0, 6)),
    st.tuples(
        st.sampled_from(["bytesio", "bytesio subclass", "spooled", "spooled rolled"]),
        content,
        st.integers(0, 70),
        st.sampled_from([False, False, False, True]),
    ),
    st.tuples(st.just("value"), st.none() | st.integers() | st.text(max_size=3)),
)
filename = st.one_of(
    st.none(),
    st.text(max_size=8),
    st.integers(),
    st.binary(max_size=4),
    st.floats(),
    st.tuples(st.integers()),
    st.lists(st.text(max_size=2), max_size=2),
)
value_desc = st.one_of(
    st.tuples(st.just("upload"), filename, file_desc),
    st.tuples(st.just("upload"), filename, file_desc),
    st.tuples(st.just("upload without file"), filename),
    st.tuples(st.just("text"), st.text(max_size=5)),
    st.tuples(st.just("object"), st.integers() | st.none()),
)
keys = st.sampled_from(["a", "b", "request", "filenames", "data", ""])
forms = st.lists(st.tuples(keys, value_desc), max_size=7)


def comparable(decoded, file_keyword):
    """Uploads by their place in the description, byte streams by their content and position."""

    def plain(value):
        if isinstance(value, (Upload, UploadWithoutFile)):
            return ("upload", value.tag)
        if isinstance(value, io.BytesIO):
            return ("stream", value.getvalue(), value.tell())
        if isinstance(value, list):
            return [plain(item) for item in value]
        return value

    return [(key, plain(value)) for key, value in decoded.items()]


def after_state(form):
    """Where every upload's file stands once decoding is over."""
    state = []
    for _, value in form.items:
        file = getattr(value, "file", None)
        if isinstance(file, Chunks):
            state.append(("chunks", file.given))
        elif isinstance(file, io.IOBase):
            state.append(("file", file.closed, None if file.closed else file.tell()))
    return state


def outcome(decode, form, file_keyword):
    try:
        return ("ok", comparable(decode(form, file_keyword), file_keyword))
    except Exception as exc:  # noqa: BLE001 - the exception is the result compared
        return ("raised", type(exc), str(exc))


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(form_desc=forms, file_keyword=st.sampled_from(["request", "filenames", "data"]))
def test_decoding_follows_the_mapping_rules(form_desc, file_keyword):
    opened = []
    try:
        decoded_form, model_form = build(form_desc, opened), build(form_desc, opened)
        api = Service("model", file_keyword=file_keyword)
        expected = outcome(model_decode, model_form, file_keyword)
        assert outcome(lambda form, _: api.decode_request(form), decoded_form, file_keyword) == expected
        assert after_state(decoded_form) == after_state(model_form)
        if expected[0] == "ok":
            decoded = api.decode_request(build(form_desc, opened))
            assert type(decoded) is dict
            if file_keyword != "filenames":
                assert all(type(stream) is io.BytesIO for stream in decoded[file_keyword])
    finally:
        for file in opened:
            file.close()
