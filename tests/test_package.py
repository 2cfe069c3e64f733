"""The package namespace and the modules served from the one library. Import order and
first-import effects need a fresh interpreter: those checks run in a subprocess and report
what they saw as JSON."""

import importlib
import json

import pytest

import kestrava

OWN_NAMES = {
    "BaseLitAPI": "kestrava.serve.base",
    "RequestLitAPI": "kestrava.serve.filebase",
    "NNRequestLitAPI": "kestrava.serve.nnfilebase",
    "run_serve": "kestrava.run",
}
# sys.modules lists modules in the order their import completed (the import system moves
# each module to the end once its body has run).
PACKAGE_IMPORT = [
    "kestrava.serve",
    "kestrava.serve.base",
    "kestrava.serve.filebase",
    "kestrava.serve.nnfilebase",
    "kestrava.run",
    "kestrava",
]
NOT_REEXPORTED = [
    "AsyncBaseLitAPI",
    "MultiFileLitAPI",
    "file_request",
    "get_debug_input",
    "parse_fully_qualified_name",
    "load_api_module",
    "main",
    "cli",
    "debug_utils",
    "__all__",
    "__version__",
]


def report(run_python, code):
    rc, out, err = run_python(code)
    assert rc == 0, err
    return json.loads(out.strip().splitlines()[-1])


@pytest.mark.parametrize(
    "statement, expected",
    [
        ("import kestrava", PACKAGE_IMPORT),
        ("from kestrava.serve.base import AsyncBaseLitAPI", PACKAGE_IMPORT),
        ("import kestrava.cli", PACKAGE_IMPORT + ["kestrava.cli"]),
        ("import kestrava.serve.debug_utils", PACKAGE_IMPORT + ["kestrava.serve.debug_utils"]),
    ],
)
def test_modules_imported_and_bound_on_their_parents(run_python, statement, expected):
    seen = report(
        run_python,
        f"""
        import json, sys
        {statement}
        names = [m for m in sys.modules if m.startswith("kestrava")]
        unbound = []
        for name in names:
            parent, _, last = name.rpartition(".")
            if parent and getattr(sys.modules[parent], last, None) is not sys.modules[name]:
                unbound.append(name)
        print(json.dumps({{"modules": names, "unbound": unbound}}))
        """,
    )
    assert seen == {"modules": expected, "unbound": []}


def test_fresh_package_namespace(run_python):
    seen = report(
        run_python,
        f"""
        import json, sys
        import kestrava
        import fastapi
        import litserve.specs.openai as openai

        own = {OWN_NAMES!r}
        public = lambda module: {{n for n in vars(module) if not n.startswith("_")}}
        fastapi_names = set(getattr(fastapi, "__all__", None) or public(fastapi))
        star = {{}}
        exec("from kestrava import *", star)
        missing = {{}}
        for name in {NOT_REEXPORTED!r}:
            try:
                getattr(kestrava, name)
            except AttributeError as exc:
                missing[name] = str(exc)
        print(json.dumps({{
            "own": [n for n, m in own.items() if getattr(kestrava, n, None) is not getattr(sys.modules[m], n)],
            "fastapi": sorted(n for n in fastapi_names - set(own) if getattr(kestrava, n, None) is not getattr(fastapi, n)),
            "openai": [kestrava.OpenAISpec is openai.OpenAISpec, kestrava.ChatMessage is openai.ChatMessage],
            "extra": sorted(public(kestrava) - fastapi_names - set(own) - {{"OpenAISpec", "ChatMessage"}}),
            "star": sorted(set(star) - {{"__builtins__"}}) == sorted(public(kestrava)),
            "doc": kestrava.__doc__,
            "serve": sorted(n for n in vars(kestrava.serve) if not n.startswith("__")),
            "missing": missing,
        }}))
        """,
    )
    assert seen["own"] == [] and seen["fastapi"] == [] and seen["openai"] == [True, True]
    assert seen["extra"] == ["run", "serve"]
    assert seen["star"] is True
    assert seen["doc"] is None
    assert seen["serve"] == ["base", "filebase", "nnfilebase"]
    assert seen["missing"] == {n: f"module 'kestrava' has no attribute '{n}'" for n in NOT_REEXPORTED}


def test_not_reexported_classes_come_from_their_modules():
    from kestrava.serve.base import AsyncBaseLitAPI
    from kestrava.serve.filebase import MultiFileLitAPI

    assert AsyncBaseLitAPI.__module__ == "kestrava.serve.base"
    assert MultiFileLitAPI.__module__ == "kestrava.serve.filebase"


def test_modules_are_registered_before_their_bodies_run(run_python):
    seen = report(
        run_python,
        """
        import json, sys

        class Spy:
            # litserve is first imported by the body of kestrava.serve.base.
            seen = None

            def find_spec(self, name, path=None, target=None):
                if name == "litserve" and Spy.seen is None:
                    base = sys.modules.get("kestrava.serve.base")
                    Spy.seen = {
                        "modules": sorted(m for m in sys.modules if m.startswith("kestrava")),
                        "base_names": sorted(n for n in vars(base) if not n.startswith("__")) if base else None,
                    }
                return None

        sys.meta_path.insert(0, Spy())
        import kestrava
        print(json.dumps(Spy.seen))
        """,
    )
    assert seen == {"modules": ["kestrava", "kestrava.serve", "kestrava.serve.base"], "base_names": []}


def test_without_litserve_the_import_fails_and_can_be_retried(run_python):
    seen = report(
        run_python,
        """
        import json, sys

        class Uninstalled:
            def find_spec(self, name, path=None, target=None):
                if name.partition(".")[0] == "litserve":
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        blocker = Uninstalled()
        sys.meta_path.insert(0, blocker)
        try:
            import kestrava
            error = None
        except ModuleNotFoundError as exc:
            error = [type(exc).__name__, exc.name, str(exc)]
        left = sorted(m for m in sys.modules if m.startswith("kestrava"))
        sys.meta_path.remove(blocker)
        import kestrava
        import litserve
        print(json.dumps({
            "error": error,
            "left": left,
            "retried": [
                kestrava.BaseLitAPI is sys.modules["kestrava.serve.base"].BaseLitAPI,
                kestrava.BaseLitAPI.__bases__ == (litserve.LitAPI,),
                "run_serve" in vars(kestrava) and "OpenAISpec" in vars(kestrava),
            ],
        }))
        """,
    )
    assert seen["error"] == ["ModuleNotFoundError", "litserve", "No module named 'litserve'"]
    assert "kestrava" not in seen["left"] and "kestrava.serve.base" not in seen["left"]
    assert seen["retried"] == [True, True, True]


def test_a_failing_last_step_keeps_completed_modules(run_python):
    seen = report(
        run_python,
        """
        import json, sys
        import litserve.specs.openai as openai

        saved = openai.OpenAISpec
        del openai.OpenAISpec
        try:
            import kestrava
        except ImportError as exc:
            error = [type(exc).__name__, str(exc), exc.name]
        try:
            from litserve.specs.openai import OpenAISpec
        except ImportError as exc:
            python_error = [type(exc).__name__, str(exc), exc.name]
        before = {m: id(sys.modules[m]) for m in sys.modules if m.startswith("kestrava")}
        openai.OpenAISpec = saved
        import kestrava
        print(json.dumps({
            "error": error,
            "python_error": python_error,
            "kept": sorted(before),
            "rerun": [m for m, i in before.items() if id(sys.modules[m]) != i],
            "bound": kestrava.OpenAISpec is saved,
        }))
        """,
    )
    assert seen["error"] == seen["python_error"]
    assert seen["kept"] == sorted(PACKAGE_IMPORT[:-1])
    assert seen["rerun"] == [] and seen["bound"] is True


def test_second_import_runs_nothing():
    saved = kestrava.BaseLitAPI
    del kestrava.BaseLitAPI
    try:
        again = importlib.import_module("kestrava")
        assert again is kestrava and "BaseLitAPI" not in vars(again)
    finally:
        kestrava.BaseLitAPI = saved


@pytest.mark.parametrize(
    "name, message",
    [
        ("kestrava.nonexistent", "No module named 'kestrava.nonexistent'"),
        ("kestrava.Serve", "No module named 'kestrava.Serve'"),
        ("kestrava.serve.other", "No module named 'kestrava.serve.other'"),
        ("kestrava.serve.base.deeper", "No module named 'kestrava.serve.base.deeper'; 'kestrava.serve.base' is not a package"),
    ],
)
def test_no_module_outside_the_table(name, message):
    with pytest.raises(ModuleNotFoundError) as raised:
        importlib.import_module(name)
    assert (raised.value.name, str(raised.value)) == (name, message)
