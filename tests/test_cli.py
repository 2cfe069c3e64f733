"""The command-line launcher in process: splitting a fully qualified name, loading the named
object (with the retry from the working directory and its error messages), and `main` with the
server launch replaced by a recorder."""

import argparse
import importlib
import inspect
import json
import os
import sys
import textwrap
import uuid

import pytest

import kestrava.cli as cli

# Every module the tests write gets a fresh name with this prefix, so the module cache never
# answers for another test's module.
PREFIX = "kvcli_"


def rows_to_doc(rows):
    return "\n".join(" " * indent + text for indent, text in rows)


PARSE_DOC = rows_to_doc(
    [
        (0, ""),
        (4, "Parse a fully qualified name (module.ClassName) and return module and class names."),
        (4, ""),
        (4, "Args:"),
        (8, 'fqn: A string in the format "module.submodule.ClassName" or "module.ClassName"'),
        (8, ""),
        (4, "Returns:"),
        (8, "tuple: (module_path, class_name)"),
        (4, ""),
    ]
)

LOAD_DOC = rows_to_doc(
    [
        (0, ""),
        (4, "Load an API class from a fully qualified name."),
        (4, ""),
        (4, "Args:"),
        (8, 'fully_qualified_name: A string in the format "module.submodule.ClassName"'),
        (8, ""),
        (4, "Returns:"),
        (8, "The class object"),
        (4, ""),
    ]
)

# (option, type, required-or-default keyword, help) as the launcher declares them.
OPTIONS = [
    ("--api-list", str, {"required": True}, "Fully qualified name of the API list object to serve"),
    ("--port", int, {"default": 8000}, "Port to run the server on (default: 8000)"),
    ("--host", str, {"default": "127.0.0.1"}, "Host to run the server on (default: 127.0.0.1)"),
    (
        "--accelerator",
        str,
        {"default": "auto"},
        "Accelerator to use (e.g., 'cuda', 'cpu', 'auto') (default: auto)",
    ),
    ("--devices", str, {"default": "auto"}, "Devices to use (e.g., 'auto', '[0]', '[0,1]') (default: auto)"),
    ("--api-path", str, {"default": None}, "API endpoint path (default: None)"),
]


def reference_parser():
    parser = argparse.ArgumentParser(description="Kestrava - Model Serving Framework")
    for flag, kind, requirement, help_text in OPTIONS:
        parser.add_argument(flag, type=kind, **requirement, help=help_text)
    return parser


# ---------------------------------------------------------------------------------------------
# Fixtures


class Workspace:
    """An empty working directory that is not on the module search path, plus a directory that is."""

    def __init__(self, root, lib):
        self.root = root
        self.lib = lib

    @staticmethod
    def name():
        return PREFIX + uuid.uuid4().hex[:10]

    def write(self, source, *, where="cwd"):
        """Writes a module into the working directory (where="cwd") or onto sys.path (where="lib");
        returns its name."""
        name = self.name()
        directory = self.root if where == "cwd" else self.lib
        (directory / f"{name}.py").write_text(textwrap.dedent(source))
        importlib.invalidate_caches()
        return name


@pytest.fixture
def ws(tmp_path, monkeypatch):
    root = tmp_path / "cwd"
    lib = tmp_path / "lib"
    root.mkdir()
    lib.mkdir()
    monkeypatch.chdir(root)
    # A copy of the search path without the entries that would mean "the working directory".
    monkeypatch.setattr(sys, "path", [str(lib)] + [p for p in sys.path if p not in ("", ".")])
    yield Workspace(root, lib)
    for name in [m for m in sys.modules if m.startswith(PREFIX)]:
        del sys.modules[name]


class Launch:
    """Stands in for run_serve: records each call."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))

    @property
    def kwargs(self):
        assert len(self.calls) == 1
        args, kwargs = self.calls[0]
        assert args == ()
        return kwargs


@pytest.fixture
def launch(monkeypatch):
    recorder = Launch()
    monkeypatch.setattr(cli, "run_serve", recorder)
    return recorder


@pytest.fixture
def run_main(monkeypatch):
    """run_main(*arguments): main() with this command line; returns main's result."""

    def run(*arguments):
        monkeypatch.setattr(sys, "argv", ["kestrava", *arguments])
        return cli.main()

    return run


SERVICES = """
    class Recorded:
        made = []

        def __init__(self, *args, **kwargs):
            Recorded.made.append((args, kwargs))


    class NeedsArgs:
        def __init__(self, model_path):
            self.model_path = model_path


    class Interrupting:
        def __init__(self):
            raise KeyboardInterrupt


    class Exiting:
        def __init__(self):
            raise SystemExit(7)


    class Failing:
        def __init__(self):
            raise RuntimeError("no model here")


    instance = Recorded()
    services = [Recorded(), Recorded()]


    def factory():
        raise AssertionError("a function is never called")
"""


@pytest.fixture
def services(ws):
    """A module of service objects on the search path; returns the imported module."""
    name = ws.write(SERVICES, where="lib")
    module = __import__(name)
    module.Recorded.made.clear()
    return module


# ---------------------------------------------------------------------------------------------
# Interface of the module


def test_functions_interface():
    assert cli.parse_fully_qualified_name.__doc__ == PARSE_DOC
    assert cli.load_api_module.__doc__ == LOAD_DOC
    assert cli.main.__doc__ is None
    assert cli.__doc__ is None

    assert cli.parse_fully_qualified_name.__annotations__ == {"fqn": str}
    assert cli.load_api_module.__annotations__ == {"fully_qualified_name": str}
    assert cli.main.__annotations__ == {"return": None}

    positional = inspect.Parameter.POSITIONAL_OR_KEYWORD
    for fn, names in [
        (cli.parse_fully_qualified_name, ["fqn"]),
        (cli.load_api_module, ["fully_qualified_name"]),
        (cli.main, []),
    ]:
        params = list(inspect.signature(fn).parameters.values())
        assert [p.name for p in params] == names
        assert all(p.kind is positional and p.default is inspect.Parameter.empty for p in params)


def test_module_namespace_in_binding_order(run_python):
    # A fresh interpreter: the order in which the body binds its names, and what they are.
    rc, out, err = run_python(
        """
        import sys
        import kestrava.cli as cli
        print([k for k in vars(cli) if not (k.startswith("__") and k.endswith("__"))])
        import argparse, importlib, typing, kestrava, kestrava.run
        print(cli.argparse is argparse, cli.importlib is importlib, cli.sys is sys,
              cli.List is typing.List, cli.run_serve is kestrava.run.run_serve,
              kestrava.cli is cli, cli.__name__)
        """
    )
    assert rc == 0, err
    names, identities = out.splitlines()
    assert names == str(
        [
            "argparse",
            "importlib",
            "sys",
            "List",
            "run_serve",
            "parse_fully_qualified_name",
            "load_api_module",
            "main",
        ]
    )
    assert identities == "True True True True True True kestrava.cli"


# ---------------------------------------------------------------------------------------------
# parse_fully_qualified_name


@pytest.mark.parametrize(
    "fqn, expected",
    [
        ("module.submodule.ClassName", ("module.submodule", "ClassName")),
        ("module.ClassName", ("module", "ClassName")),
        ("module.", ("module", "")),
        (".ClassName", ("", "ClassName")),
        ("module..ClassName", ("module.", "ClassName")),
        (".", ("", "")),
        ("a.b.c.d", ("a.b.c", "d")),
    ],
)
def test_parse_splits_at_the_last_dot(fqn, expected):
    result = cli.parse_fully_qualified_name(fqn)
    assert type(result) is tuple and result == expected
    assert cli.parse_fully_qualified_name(fqn=fqn) == expected


@pytest.mark.parametrize("fqn", ["ClassName", ""])
def test_name_without_dot_is_refused_before_any_import(fqn, monkeypatch):
    message = f"Invalid fully qualified name: {fqn}. Expected format: module.ClassName"
    with pytest.raises(ValueError) as parse_error:
        cli.parse_fully_qualified_name(fqn)
    assert str(parse_error.value) == message

    class NoImports:
        def import_module(self, *args):
            raise AssertionError("no import may be tried")

    monkeypatch.setattr(cli, "importlib", NoImports())
    path_before = list(sys.path)
    with pytest.raises(ValueError) as load_error:
        cli.load_api_module(fqn)
    assert str(load_error.value) == message
    assert sys.path == path_before


def test_parse_reads_whatever_split_returns_as_python_would(run_python):
    # A str subclass's split() may answer anything: the native body must raise (or succeed)
    # exactly as `parts = fqn.split("."); return ".".join(parts[:-1]), parts[-1]` does.
    rc, out, err = run_python(
        """
        import json
        from kestrava import cli

        def reference(fqn):
            parts = fqn.split(".")
            return ".".join(parts[:-1]), parts[-1]

        def outcome(fn, fqn):
            try:
                return ["ok", list(fn(fqn))]
            except Exception as exc:
                return [type(exc).__name__, str(exc)]

        class Reversed(list):
            def __getitem__(self, index):
                return list(reversed(self))[index]

        results = {}
        for label, answer in [("empty list", []), ("tuple", ("a", "b", "C")), ("int", 42),
                              ("non-str items", ["a", 1]), ("dict", {0: "a"}), ("str", "ab"),
                              ("list subclass", Reversed(["a", "b", "C"]))]:
            Split = type("Split", (str,), {"split": lambda self, sep, answer=answer: answer})
            results[label] = [outcome(cli.parse_fully_qualified_name, Split("a.b")),
                              outcome(reference, Split("a.b"))]
        print(json.dumps(results))
        """
    )
    assert rc == 0, err
    results = json.loads(out)
    assert results["empty list"][0] == ["IndexError", "list index out of range"]
    assert results["tuple"][0] == ["ok", ["a.b", "C"]]
    assert results["list subclass"][0] == ["ok", ["C.b", "a"]]
    assert results["int"][0] == ["TypeError", "'int' object is not subscriptable"]
    assert {label: native for label, (native, python) in results.items() if native != python} == {}


# ---------------------------------------------------------------------------------------------
# load_api_module


def test_object_returned_as_bound_without_touching_search_path(ws, services):
    path_before = list(sys.path)
    for attribute in ["Recorded", "services", "instance", "factory", "NeedsArgs"]:
        assert cli.load_api_module(f"{services.__name__}.{attribute}") is getattr(services, attribute)
    assert services.Recorded.made == []  # nothing constructed, nothing called
    assert cli.load_api_module("os.path.join") is os.path.join
    assert sys.path == path_before


def test_module_body_runs_once_then_comes_from_the_cache(ws):
    log = ws.root / "runs.log"
    name = ws.write(
        f"""
        with open({str(log)!r}, "a") as f:
            f.write("run\\n")
        value = object()
        """,
        where="lib",
    )
    first = cli.load_api_module(f"{name}.value")
    assert cli.load_api_module(f"{name}.value") is first
    assert log.read_text() == "run\n"


def test_load_uses_the_split_bound_in_the_module_at_call_time(monkeypatch):
    seen = []

    def split(fqn):
        seen.append(fqn)
        return ["os", "sep"]

    monkeypatch.setattr(cli, "parse_fully_qualified_name", split)
    assert cli.load_api_module("anything at all") == os.sep
    assert seen == ["anything at all"]


def test_module_found_only_in_the_working_directory(ws):
    name = ws.write("class Service:\n    pass\n")
    path_before = list(sys.path)
    loaded = cli.load_api_module(f"{name}.Service")
    assert loaded is sys.modules[name].Service
    assert sys.path == [os.getcwd()] + path_before


def test_module_found_nowhere(ws):
    path_before = list(sys.path)
    missing = ws.name()
    expected = f"\nCould not import module {missing}: \nNo module named '{missing}' OR No module named '{missing}'"
    for copies in (1, 2):
        with pytest.raises(ImportError) as caught:
            cli.load_api_module(f"{missing}.Service")
        assert type(caught.value) is ImportError
        assert str(caught.value) == expected
        # One more copy of the working directory at the front for every call.
        assert sys.path == [os.getcwd()] * copies + path_before


def test_failed_retry_chains_both_import_errors(ws):
    missing = ws.name()
    with pytest.raises(ImportError) as caught:
        cli.load_api_module(f"{missing}.Service")
    error = caught.value
    assert error.__cause__ is None and not error.__suppress_context__
    second = error.__context__
    assert type(second) is ModuleNotFoundError and second.name == missing
    # The retry runs while the first failure is being handled, so that failure is the
    # retry's context.
    first = second.__context__
    assert type(first) is ModuleNotFoundError and first.name == missing
    assert first is not second


def test_module_whose_body_raises_import_error_is_retried(ws):
    log = ws.root / "runs.log"
    dependency = ws.name()
    name = ws.write(
        f"""
        with open({str(log)!r}, "a") as f:
            f.write("run\\n")
        import {dependency}
        """,
        where="lib",
    )
    path_before = list(sys.path)
    with pytest.raises(ImportError) as caught:
        cli.load_api_module(f"{name}.Service")
    reason = f"No module named '{dependency}'"
    assert str(caught.value) == f"\nCould not import module {name}: \n{reason} OR {reason}"
    assert log.read_text() == "run\nrun\n"
    assert sys.path == [os.getcwd()] + path_before
    assert name not in sys.modules


def test_retry_failing_on_the_other_module_keeps_both_texts(ws):
    # Not found on the first attempt; found in the working directory, whose body then fails.
    name = ws.write("raise ImportError('the model library is missing')\n")
    with pytest.raises(ImportError) as caught:
        cli.load_api_module(f"{name}.Service")
    assert str(caught.value) == (
        f"\nCould not import module {name}: \nNo module named '{name}' OR the model library is missing"
    )


@pytest.mark.parametrize(
    "body, attribute, context_text",
    [
        pytest.param("value = 1\n", "Service", "module '{name}' has no attribute 'Service'", id="missing"),
        pytest.param("value = 1\n", "", "module '{name}' has no attribute ''", id="empty-name"),
        pytest.param("raise AttributeError('broken body')\n", "Service", "broken body", id="body-raises"),
    ],
)
def test_attribute_error_names_module_and_object(ws, body, attribute, context_text):
    name = ws.write(body, where="lib")
    path_before = list(sys.path)
    with pytest.raises(AttributeError) as caught:
        cli.load_api_module(f"{name}.{attribute}")
    error = caught.value
    assert type(error) is AttributeError
    assert str(error) == f"Module {name} does not have an object named {attribute}"
    assert type(error.__context__) is AttributeError
    assert str(error.__context__) == context_text.format(name=name)
    assert error.__cause__ is None and not error.__suppress_context__
    assert sys.path == path_before


def test_attribute_missing_after_the_retry_is_not_rewritten(ws):
    name = ws.write("value = 1\n")
    with pytest.raises(AttributeError) as caught:
        cli.load_api_module(f"{name}.Service")
    assert str(caught.value) == f"module '{name}' has no attribute 'Service'"
    assert sys.path[0] == os.getcwd()


@pytest.mark.parametrize(
    "raised",
    [ValueError("bad weights"), RuntimeError("no device"), KeyboardInterrupt(), SystemExit(3)],
    ids=lambda e: type(e).__name__,
)
def test_other_exceptions_of_the_module_body_pass_through(ws, monkeypatch, raised):
    name = ws.write("import cli_test_raised\nraise cli_test_raised.error\n", where="lib")
    shared = type(sys)("cli_test_raised")
    shared.error = raised
    monkeypatch.setitem(sys.modules, "cli_test_raised", shared)
    path_before = list(sys.path)
    with pytest.raises(BaseException) as caught:
        cli.load_api_module(f"{name}.Service")
    assert caught.value is raised
    assert sys.path == path_before


def test_other_exception_of_the_retry_passes_through(ws):
    name = ws.write("raise ValueError('bad config')\n")
    with pytest.raises(ValueError, match="^bad config$"):
        cli.load_api_module(f"{name}.Service")
    assert sys.path[0] == os.getcwd()


# ---------------------------------------------------------------------------------------------
# main


def test_defaults_reach_run_serve_by_keyword(services, launch, run_main):
    assert run_main("--api-list", f"{services.__name__}.instance") is None
    assert launch.kwargs == {
        "api_list": services.instance,
        "port": 8000,
        "host": "127.0.0.1",
        "accelerator": "auto",
        "devices": "auto",
        "api_path": None,
    }
    assert launch.kwargs["api_list"] is services.instance


def test_every_option_reaches_run_serve(services, launch, run_main):
    run_main(
        "--api-path", "/v1/score",
        "--devices", "[1]",
        "--accelerator", "cpu",
        "--host", "127.0.0.2",
        "--port", "9001",
        "--api-list", f"{services.__name__}.instance",
    )  # fmt: skip
    assert launch.kwargs == {
        "api_list": services.instance,
        "port": 9001,
        "host": "127.0.0.2",
        "accelerator": "cpu",
        "devices": [1],
        "api_path": "/v1/score",
    }


@pytest.mark.parametrize(
    "arguments, devices",
    [
        ([], "auto"),
        (["--devices", "auto"], "auto"),
        (["--devices", "[0,1]"], [0, 1]),
        (["--devices", "[0]"], [0]),
        (["--devices", "2"], 2),
        (["--devices", " \t[0] \t"], [0]),
        (["--devices", "(0, 1)"], (0, 1)),
        (["--devices", "'cuda:0'"], "cuda:0"),
        (["--devices", "cuda"], "auto"),
        (["--devices", "[0,"], "auto"),
        (["--devices", ""], "auto"),
        (["--devices", "__import__('os').getpid()"], "auto"),
        (["--devices=[2, 3]"], [2, 3]),
    ],
)
def test_devices_text_read_as_a_literal(services, launch, run_main, capsys, arguments, devices):
    run_main("--api-list", f"{services.__name__}.instance", *arguments)
    assert launch.kwargs["devices"] == devices
    assert type(launch.kwargs["devices"]) is type(devices)
    assert capsys.readouterr().out == ""


def test_unknown_arguments_are_ignored(services, launch, run_main, capsys):
    run_main("--workers", "4", "stray", "--api-list", f"{services.__name__}.instance", "-q", "--port", "8100")
    assert launch.kwargs == {
        "api_list": services.instance,
        "port": 8100,
        "host": "127.0.0.1",
        "accelerator": "auto",
        "devices": "auto",
        "api_path": None,
    }
    assert capsys.readouterr() == ("", "")


def test_class_is_constructed_with_no_arguments(services, launch, run_main):
    run_main("--api-list", f"{services.__name__}.Recorded")
    served = launch.kwargs["api_list"]
    assert type(served) is services.Recorded
    assert services.Recorded.made == [((), {})]


@pytest.mark.parametrize("attribute", ["services", "instance", "factory"])
def test_non_class_objects_are_served_uncalled(services, launch, run_main, attribute):
    run_main("--api-list", f"{services.__name__}.{attribute}")
    assert launch.kwargs["api_list"] is getattr(services, attribute)
    assert services.Recorded.made == []


def test_serving_class_from_the_package_is_constructed(ws, launch, run_main):
    name = ws.write(
        """
        from kestrava import BaseLitAPI, RequestLitAPI


        class Steps:
            def load_model(self):
                return None

            def decode_request(self, request):
                return request

            def predict(self, batch_info):
                return batch_info

            def encode_response(self, predictions_info):
                return predictions_info


        class Plain(Steps, BaseLitAPI):
            pass


        class Upload(Steps, RequestLitAPI):
            def __init__(self, model_path="weights.npy", **kwargs):
                super().__init__(model_path, **kwargs)
        """,
        where="lib",
    )
    module = __import__(name)
    run_main("--api-list", f"{name}.Plain")
    run_main("--api-list", f"{name}.Upload")
    (_, plain), (_, upload) = launch.calls
    assert type(plain["api_list"]) is module.Plain and plain["api_list"].model_path is None
    assert type(upload["api_list"]) is module.Upload
    assert upload["api_list"].model_path == "weights.npy"
    assert upload["api_list"].file_keyword == "request"


def expect_report(run_main, capsys, launch, api_list, text):
    """main() reports `text` on stdout and ends with SystemExit(1); returns the SystemExit."""
    with pytest.raises(SystemExit) as caught:
        run_main("--api-list", api_list)
    assert type(caught.value.code) is int and caught.value.code == 1
    assert capsys.readouterr() == (f"Error loading API class: {text}\n", "")
    assert launch.calls == []
    return caught.value


def constructor_error(cls):
    with pytest.raises(Exception) as caught:
        cls()
    return str(caught.value)


def test_report_for_a_name_without_dot(launch, run_main, capsys):
    exit_ = expect_report(
        run_main,
        capsys,
        launch,
        "ClassName",
        "Invalid fully qualified name: ClassName. Expected format: module.ClassName",
    )
    assert type(exit_.__context__) is ValueError


def test_report_for_a_module_found_nowhere_spans_lines(ws, launch, run_main, capsys):
    missing = ws.name()
    with pytest.raises(SystemExit) as caught:
        run_main("--api-list", f"{missing}.Service")
    assert caught.value.code == 1
    out, err = capsys.readouterr()
    assert out.splitlines() == [
        "Error loading API class: ",
        f"Could not import module {missing}: ",
        f"No module named '{missing}' OR No module named '{missing}'",
    ]
    assert out.endswith("'\n") and err == ""
    assert type(caught.value.__context__) is ImportError
    assert launch.calls == []


@pytest.mark.parametrize(
    "attribute, text",
    [
        ("NeedsArgs", None),  # the constructor's own TypeError text
        ("Failing", "no model here"),
        ("missing", "Module {module} does not have an object named missing"),
        ("", "Module {module} does not have an object named "),
    ],
)
def test_report_for_load_and_construction_errors(services, launch, run_main, capsys, attribute, text):
    module = services.__name__
    if text is None:
        text = constructor_error(getattr(services, attribute))
        assert "model_path" in text
    expect_report(run_main, capsys, launch, f"{module}.{attribute}", text.format(module=module))


def test_report_for_a_file_upload_class_without_model_path(ws, launch, run_main, capsys):
    name = ws.write(
        """
        from kestrava import RequestLitAPI


        class Upload(RequestLitAPI):
            def load_model(self):
                return None

            def predict(self, batch_info):
                return batch_info

            def encode_response(self, predictions_info):
                return predictions_info
        """,
        where="lib",
    )
    module = __import__(name)
    text = constructor_error(module.Upload)
    assert "model_path" in text
    expect_report(run_main, capsys, launch, f"{name}.Upload", text)


def test_report_for_a_module_body_that_raises(ws, launch, run_main, capsys):
    name = ws.write("raise LookupError('weights not found')\n", where="lib")
    exit_ = expect_report(run_main, capsys, launch, f"{name}.Service", "weights not found")
    assert type(exit_.__context__) is LookupError


def test_loader_is_looked_up_at_call_time(monkeypatch, launch, run_main, capsys):
    served = object()
    seen = []

    def loader(name):
        seen.append(name)
        return served

    monkeypatch.setattr(cli, "load_api_module", loader)
    run_main("--api-list", "no.such.thing")
    assert seen == ["no.such.thing"]
    assert launch.kwargs["api_list"] is served

    def failing_loader(name):
        raise KeyError(name)

    monkeypatch.setattr(cli, "load_api_module", failing_loader)
    launch.calls.clear()
    expect_report(run_main, capsys, launch, "no.such.thing", "'no.such.thing'")


def test_missing_loader_is_reported(run_python):
    # Deleting a module function changes the namespace order, so this runs in its own interpreter.
    rc, out, err = run_python(
        """
        import sys
        import kestrava.cli as cli
        del cli.load_api_module
        sys.argv = ["kestrava", "--api-list", "os.sep"]
        cli.run_serve = lambda **kwargs: print("served")
        cli.main()
        """
    )
    assert rc == 1
    assert out == "Error loading API class: name 'load_api_module' is not defined\n"
    assert err == ""


@pytest.mark.parametrize("attribute, raised", [("Interrupting", KeyboardInterrupt), ("Exiting", SystemExit)])
def test_base_exceptions_of_the_constructor_propagate_silently(
    services, launch, run_main, capsys, attribute, raised
):
    with pytest.raises(raised) as caught:
        run_main("--api-list", f"{services.__name__}.{attribute}")
    if raised is SystemExit:
        assert caught.value.code == 7
    assert capsys.readouterr() == ("", "")
    assert launch.calls == []


@pytest.mark.parametrize("raised", [RuntimeError("port in use"), ValueError("bad"), KeyboardInterrupt()])
def test_run_serve_errors_propagate_unchanged(services, monkeypatch, run_main, capsys, raised):
    def run_serve(**kwargs):
        raise raised

    monkeypatch.setattr(cli, "run_serve", run_serve)
    with pytest.raises(BaseException) as caught:
        run_main("--api-list", f"{services.__name__}.instance")
    assert caught.value is raised
    assert capsys.readouterr() == ("", "")


def test_run_serve_is_looked_up_at_call_time(services, monkeypatch, run_main):
    monkeypatch.delattr(cli, "run_serve")
    with pytest.raises(NameError, match="run_serve"):
        run_main("--api-list", f"{services.__name__}.instance")


def test_help_lists_the_options(monkeypatch, run_main, capsys, launch):
    monkeypatch.setenv("COLUMNS", "200")
    with pytest.raises(SystemExit) as caught:
        run_main("--help")
    assert caught.value.code == 0
    out, err = capsys.readouterr()
    monkeypatch.setattr(sys, "argv", ["kestrava"])
    assert out == reference_parser().format_help()
    assert err == ""
    assert launch.calls == []
    assert out.splitlines()[2] == "Kestrava - Model Serving Framework"
    words = " ".join(out.split())
    for flag, _, _, help_text in OPTIONS:
        assert f"{flag} {flag[2:].replace('-', '_').upper()} {help_text}" in words


@pytest.mark.parametrize(
    "arguments, message",
    [
        ([], "the following arguments are required: --api-list"),
        (["--api-list", "os.sep", "--port", "eighty"], "argument --port: invalid int value: 'eighty'"),
        (["--api-list"], "argument --api-list: expected one argument"),
    ],
)
def test_command_line_errors_end_in_the_parser(monkeypatch, run_main, capsys, launch, arguments, message):
    monkeypatch.setattr(cli, "load_api_module", pytest.fail)
    with pytest.raises(SystemExit) as caught:
        run_main(*arguments)
    assert caught.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("usage: kestrava ")
    assert err.endswith(f"kestrava: error: {message}\n")
    assert launch.calls == []

