"""run_serve with LitServer replaced: exactly what is handed over, and in which order."""

import inspect
import types
import typing

import litserve
import pytest

import kestrava.run as run_module
from kestrava.run import run_serve

HELP_TEXT = "\n".join(
    [
        "",
        "    Run a LitServe server with the provided API.",
        "",
        "    Args:",
        "        api_list: A list of LitAPI subclass instances",
        "        port: Port to run the server on",
        "        accelerator: Accelerator to use ('cpu', 'cuda', 'auto', etc.)",
        "        devices: Devices to use ('auto', [0], [0,1], etc.)",
        "        api_path: The path for the API endpoint (default: /predict)",
        "        spec: Optional LitServe spec (e.g., ls.OpenAISpec() or OpenAISpec())",
        "        host: Host to bind to (default: 0.0.0.0)",
        "        before_serve: Optional callback(server) called before server.run(),",
        "                      allowing custom endpoints to be added via server.app",
        "    ",
    ]
)


# --- recording stand-ins for what run_serve touches --------------------------------------------


def fake_server_class(events, name="LitServer", fail_on_init=None, fail_on_run=None):
    class FakeServer:
        def __init__(self, *args, **kwargs):
            events.append((name, args, list(kwargs.items())))
            if fail_on_init:
                raise fail_on_init
            self.app = types.SimpleNamespace()

        def run(self, *args, **kwargs):
            events.append(("run", args, list(kwargs.items())))
            if fail_on_run:
                raise fail_on_run
            return "ignored"

    FakeServer.__name__ = name
    return FakeServer


class Service:
    """A service object that records every attribute set on it."""

    def __init__(self, name, events):
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "events", events)

    def __setattr__(self, attr, value):
        self.events.append(("set", self.name, attr, value))
        object.__setattr__(self, attr, value)


class Spec:
    """A spec whose `stream` counts its reads; its truth value is configurable."""

    def __init__(self, events, truth=True):
        self.events = events
        self.truth = truth
        self.reads = 0

    @property
    def stream(self):
        self.reads += 1
        self.events.append(("stream", self.reads))
        return self.reads

    def __bool__(self):
        return self.truth


class Hook:
    """A callable with a chosen truth value that records its calls."""

    def __init__(self, events, truth=True, result="ignored"):
        self.events, self.truth, self.result = events, truth, result

    def __bool__(self):
        return self.truth

    def __call__(self, *args, **kwargs):
        self.events.append(("hook", args, kwargs))
        return self.result


@pytest.fixture
def events(monkeypatch):
    recorded = []
    monkeypatch.setattr(litserve, "LitServer", fake_server_class(recorded))
    return recorded


def server_built(events):
    return [e for e in events if e[0] == "LitServer"]


# --- the module and the function object --------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [name for name in vars(run_module) if not name.startswith("__")]
    assert names == ["TYPE_CHECKING", "Callable", "Literal", "Optional", "Union", "ls", "run_serve"]
    assert run_module.TYPE_CHECKING is False
    for name in ("Callable", "Literal", "Optional", "Union"):
        assert getattr(run_module, name) is getattr(typing, name)
    assert run_module.ls is litserve
    assert run_module.__doc__ is None


def test_function_parameters_defaults_annotations_and_help_text():
    assert (run_serve.__name__, run_serve.__qualname__, run_serve.__module__) == ("run_serve", "run_serve", "kestrava.run")
    params = inspect.signature(run_serve).parameters.values()
    assert [(p.name, p.kind, p.default) for p in params] == [
        ("api_list", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("port", inspect.Parameter.POSITIONAL_OR_KEYWORD, 8000),
        ("accelerator", inspect.Parameter.POSITIONAL_OR_KEYWORD, "auto"),
        ("devices", inspect.Parameter.POSITIONAL_OR_KEYWORD, "auto"),
        ("api_path", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
        ("spec", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
        ("host", inspect.Parameter.POSITIONAL_OR_KEYWORD, "0.0.0.0"),
        ("before_serve", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
    ]
    assert run_serve.__defaults__ == (8000, "auto", "auto", None, None, "0.0.0.0", None)
    assert not run_serve.__kwdefaults__
    annotations = list(run_serve.__annotations__.items())
    assert [name for name, _ in annotations] == ["api_list", "port", "accelerator", "devices", "api_path", "host", "before_serve"]
    assert [value for _, value in annotations[:4]] == [list, int, str, str]
    assert annotations[4][1] == typing.Optional[str]
    assert annotations[5][1] is str
    assert annotations[6][1] == typing.Optional[typing.Callable]
    # Exact, not cleaned: newer interpreters strip the indentation of docstrings compiled from source.
    assert run_serve.__doc__ == HELP_TEXT
    assert len(HELP_TEXT.split("\n")) == 14


# --- what reaches LitServer and run --------------------------------------------------------------


def test_defaults_reach_the_server_and_run(events):
    apis = [Service("a", events)]
    assert run_serve(apis) is None
    assert events == [
        ("LitServer", (apis,), [("accelerator", "auto"), ("devices", "auto"), ("api_path", None)]),
        ("run", (), [("port", 8000), ("host", "0.0.0.0")]),
    ]
    assert events[0][1][0] is apis


def test_every_value_goes_on_unchanged_and_only_where_it_belongs(events):
    apis, devices, port, host = [], [0, 1], object(), object()
    run_serve(apis, port=port, accelerator="cpu", devices=devices, api_path="/v2", host=host)
    (built, ran) = events
    assert built == ("LitServer", (apis,), [("accelerator", "cpu"), ("devices", devices), ("api_path", "/v2")])
    assert built[1][0] is apis and built[2][1][1] is devices
    assert ran == ("run", (), [("port", port), ("host", host)])
    assert ran[2][0][1] is port and ran[2][1][1] is host


def test_positional_call_binds_parameters_in_order(events):
    apis, spec = [], Spec(events)
    run_serve(apis, 9001, "cpu", "1", "/p", spec, "127.0.0.1", None)
    assert events == [
        ("LitServer", (apis,), [("accelerator", "cpu"), ("devices", "1"), ("api_path", "/p")]),
        ("run", (), [("port", 9001), ("host", "127.0.0.1")]),
    ]


def test_full_call_order_spec_then_server_then_hook_then_run(events):
    a, b = Service("a", events), Service("b", events)
    apis, spec = [a, b], Spec(events)
    hook = Hook(events)
    run_serve(apis, spec=spec, before_serve=hook)
    server = events[7][1][0]
    assert events == [
        ("set", "a", "spec", spec),
        ("stream", 1),
        ("set", "a", "stream", 1),
        ("set", "b", "spec", spec),
        ("stream", 2),  # read afresh for every service object
        ("set", "b", "stream", 2),
        ("LitServer", (apis,), [("accelerator", "auto"), ("devices", "auto"), ("api_path", None)]),
        ("hook", (server,), {}),
        ("run", (), [("port", 8000), ("host", "0.0.0.0")]),
    ]
    assert isinstance(server, litserve.LitServer)
    assert (a.spec, a.stream, b.spec, b.stream) == (spec, 1, spec, 2)


# --- the spec step -------------------------------------------------------------------------------


class NotIterable:
    def __iter__(self):
        raise AssertionError("iterated")


class Ordered:
    """An iterable that counts how often it is iterated and yields its items in its own order."""

    def __init__(self, *items):
        self.items, self.iterations = items, 0

    def __iter__(self):
        self.iterations += 1
        return iter(self.items)


def test_no_spec_touches_nothing_and_does_not_iterate(events):
    single = NotIterable()
    run_serve(single)
    assert server_built(events)[0][1][0] is single


def test_falsy_spec_is_still_attached(events):
    spec = Spec(events, truth=False)
    api = Service("a", events)
    run_serve([api], spec=spec)
    assert api.spec is spec and api.stream == 1


def test_spec_with_empty_list_sets_nothing(events):
    apis = []
    run_serve(apis, spec=Spec(events))
    assert events[0][0] == "LitServer" and events[0][1][0] is apis


def test_spec_iterates_the_list_once_in_its_own_order(events):
    a, b = Service("a", events), Service("b", events)
    apis = Ordered(b, a)
    run_serve(apis, spec=Spec(events))
    assert apis.iterations == 1
    assert [(e[1], e[2]) for e in events if e[0] == "set"] == [("b", "spec"), ("b", "stream"), ("a", "spec"), ("a", "stream")]
    assert server_built(events)[0][1][0] is apis


def test_spec_with_one_object_that_is_not_iterable_fails_before_anything(events):
    api = Service("a", events)
    with pytest.raises(TypeError, match="not iterable"):
        run_serve(api, spec=Spec(events))
    assert events == []


def test_spec_without_stream_fails_after_the_first_spec_is_set(events):
    a, b = Service("a", events), Service("b", events)
    spec = object()
    with pytest.raises(AttributeError, match="stream"):
        run_serve([a, b], spec=spec)
    assert events == [("set", "a", "spec", spec)]


def test_service_refusing_an_attribute_stops_the_spec_step(events):
    a = Service("a", events)
    spec = Spec(events)
    with pytest.raises(AttributeError):
        run_serve([a, object(), Service("c", events)], spec=spec)
    assert (a.spec, a.stream) == (spec, 1)
    assert server_built(events) == [] and not any(e[1] == "c" for e in events if e[0] == "set")


# --- LitServer looked up at each call ------------------------------------------------------------


def test_litserver_is_looked_up_through_ls_at_each_call(events, monkeypatch):
    run_serve([])
    monkeypatch.setattr(litserve, "LitServer", fake_server_class(events, name="Second"))
    run_serve([])
    monkeypatch.setattr(run_module, "ls", types.SimpleNamespace(LitServer=fake_server_class(events, name="Third")))
    run_serve([])
    assert [e[0] for e in events if e[0] != "run"] == ["LitServer", "Second", "Third"]


# --- the hook ------------------------------------------------------------------------------------


@pytest.mark.parametrize("falsy", [None, 0, "", False], ids=repr)
def test_falsy_hook_is_not_called(events, falsy):
    run_serve([], before_serve=falsy)
    assert [e[0] for e in events] == ["LitServer", "run"]


def test_callable_hook_with_false_truth_value_is_not_called(events):
    hook = Hook(events, truth=False)
    run_serve([], before_serve=hook)
    assert [e[0] for e in events] == ["LitServer", "run"]


def test_hook_gets_the_server_and_can_add_to_its_app(events):
    seen = []

    def add_route(server):
        seen.append(server)
        server.app.extra_route = "/ping"
        return "the result has no effect"

    assert run_serve([], before_serve=add_route) is None
    assert len(seen) == 1 and seen[0].app.extra_route == "/ping"
    assert [e[0] for e in events] == ["LitServer", "run"]


class Boom(Exception):
    pass


class TruthRaises:
    def __bool__(self):
        raise Boom("truth")

    def __call__(self, server):
        raise AssertionError("called")


def raising_hook(server):
    raise Boom("hook")


@pytest.mark.parametrize("hook", [TruthRaises(), raising_hook], ids=["truth-test", "call"])
def test_hook_failure_propagates_and_run_is_not_called(events, hook):
    with pytest.raises(Boom):
        run_serve([], before_serve=hook)
    assert [e[0] for e in events] == ["LitServer"]


# --- failures of LitServer and run ---------------------------------------------------------------


def test_server_construction_failure_propagates_and_hook_is_not_called(monkeypatch):
    events = []
    monkeypatch.setattr(litserve, "LitServer", fake_server_class(events, fail_on_init=Boom("init")))
    hook = Hook(events)
    with pytest.raises(Boom, match="init"):
        run_serve([], before_serve=hook)
    assert [e[0] for e in events] == ["LitServer"]


def test_run_failure_propagates(monkeypatch):
    events = []
    monkeypatch.setattr(litserve, "LitServer", fake_server_class(events, fail_on_run=Boom("run")))
    with pytest.raises(Boom, match="run"):
        run_serve([])
    assert [e[0] for e in events] == ["LitServer", "run"]


def test_missing_litserver_propagates(monkeypatch):
    monkeypatch.setattr(run_module, "ls", types.SimpleNamespace())
    with pytest.raises(AttributeError, match="LitServer"):
        run_serve([], before_serve=raising_hook)
