"""The package's modules stay importable whatever the program does to the import system around
them (as test-isolation tools do: restore sys.meta_path from a snapshot, drop modules from
sys.modules), module bodies see their own module's builtins, and the finder stands up to
arguments no import system would pass. Children report what they saw as JSON."""

import json

import pytest

IMPORTS_AGAIN = """
import importlib, json, sys

def finders():
    return [type(f).__name__ for f in sys.meta_path if type(f).__name__ == "ModuleTableImporter"]

snapshot = list(sys.meta_path)
import kestrava.serve.base
first = kestrava.serve.base.BaseLitAPI
installed = finders()
{restore}
for name in [name for name in sys.modules if {dropped}]:
    del sys.modules[name]
importlib.invalidate_caches()

import kestrava.serve.base
import kestrava.cli
from kestrava import RequestLitAPI
print(json.dumps({{
    "installed": installed,
    "again": finders(),
    "fresh": kestrava.serve.base.BaseLitAPI is not first,
    "bound": [kestrava.serve.base is sys.modules["kestrava.serve.base"],
              kestrava.cli is sys.modules["kestrava.cli"],
              RequestLitAPI.__module__ == "kestrava.serve.filebase"],
}}))
"""


@pytest.mark.parametrize(
    "restore, dropped, fresh",
    [
        # what test-isolation tools do: the snapshot back, the package's modules gone
        ("sys.meta_path[:] = snapshot", 'name == "kestrava" or name.startswith("kestrava.")', True),
        ("sys.meta_path = list(snapshot)", 'name == "kestrava" or name.startswith("kestrava.")', True),
        # the package stays; its subpackage is imported anew through the package's __path__
        ("sys.meta_path[:] = snapshot", 'name.startswith("kestrava.serve")', True),
        # everything stays imported; kestrava.cli is imported for the first time
        ("sys.meta_path[:] = snapshot", "False", False),
    ],
    ids=["all-dropped", "meta-path-rebound", "subpackage-dropped", "nothing-dropped"],
)
def test_modules_import_again_after_meta_path_is_restored(run_python, restore, dropped, fresh):
    rc, out, err = run_python(IMPORTS_AGAIN.format(restore=restore, dropped=dropped))
    assert rc == 0, err
    seen = json.loads(out)
    assert seen["installed"] == ["ModuleTableImporter"]
    assert seen["again"] == ["ModuleTableImporter"]
    assert seen["fresh"] is fresh
    assert seen["bound"] == [True, True, True]


def test_module_bodies_use_their_own_builtins(run_python):
    rc, out, err = run_python(
        """
        import builtins, json, sys
        from kestrava import RequestLitAPI

        class Service(RequestLitAPI):
            load_model = predict = encode_response = lambda self, *args: None

        printed = []
        service = Service("model.bin")
        # Called from code with other builtins: the function's module still has print.
        exec("predict(service, {'field': 'value'})",
             {"__builtins__": {}, "predict": RequestLitAPI.predict, "service": service})

        # A namespace with builtins of its own: what the body defines looks names up there.
        loader = sys.modules["kestrava.serve.filebase"].__loader__
        own = {"__name__": "kestrava.serve.filebase", "__package__": "kestrava.serve",
               "__builtins__": dict(vars(builtins), print=lambda *args: printed.append(args))}
        loader.run_module_body("kestrava.serve.filebase", own)
        own["RequestLitAPI"].predict(service, {"field": "other"})
        RequestLitAPI.predict(service, {"field": "own module"})
        print(json.dumps(printed))
        """
    )
    assert rc == 0, err
    assert out.splitlines() == ["value", "own module", '[["other"]]']


def test_finder_refuses_what_no_import_system_passes(run_python):
    rc, out, err = run_python(
        """
        import json, sys
        import kestrava.serve.base

        importer = sys.modules["kestrava.serve.base"].__loader__

        class Text(str):
            def __eq__(self, other):
                raise AssertionError("compared")
            __hash__ = str.__hash__

        class DictIsAList:
            __name__ = "kestrava.cli"
            @property
            def __dict__(self):
                return []

        def outcome(call):
            try:
                result = call()
            except Exception as exc:
                return [type(exc).__name__]
            if result is None or isinstance(result, bool):
                return ["returned", result]
            return ["returned", type(result).__name__, type(result.name).__name__, result.name,
                    result.submodule_search_locations is not None]

        cases = {
            "construct": lambda: type(importer)(),
            "find-str-subclass": lambda: importer.find_spec(Text("kestrava.serve")),
            "find-int": lambda: importer.find_spec(42),
            "find-embedded-nul": lambda: importer.find_spec("kestrava.cli\\0x"),
            "find-surrogate": lambda: importer.find_spec("kestrava.\\ud800"),
            "find-package-itself": lambda: importer.find_spec("kestrava"),
            "is-package-str-subclass": lambda: importer.is_package(Text("kestrava.serve")),
            "is-package-int": lambda: importer.is_package(42),
            "source-none": lambda: importer.get_source(None),
            "exec-not-a-module": lambda: importer.exec_module(object()),
            "exec-dict-not-a-dict": lambda: importer.exec_module(DictIsAList()),
            "body-one-argument": lambda: importer.run_module_body("kestrava.cli"),
            "body-list-namespace": lambda: importer.run_module_body("kestrava.cli", []),
            "body-unknown-name": lambda: importer.run_module_body(b"kestrava.cli", {}),
            "body-of-the-package": lambda: importer.run_module_body("kestrava", {}),
            "body-empty-namespace": lambda: importer.run_module_body("kestrava.serve.base", {}),
        }
        print(json.dumps({name: outcome(call) for name, call in cases.items()}))
        """
    )
    assert rc == 0, err
    assert json.loads(out) == {
        "construct": ["TypeError"],
        "find-str-subclass": ["returned", "ModuleSpec", "str", "kestrava.serve", True],
        "find-int": ["returned", None],
        "find-embedded-nul": ["returned", None],
        "find-surrogate": ["returned", None],
        "find-package-itself": ["returned", None],
        "is-package-str-subclass": ["returned", True],
        "is-package-int": ["ImportError"],
        "source-none": ["ImportError"],
        "exec-not-a-module": ["AttributeError"],
        "exec-dict-not-a-dict": ["TypeError"],
        "body-one-argument": ["TypeError"],
        "body-list-namespace": ["TypeError"],
        "body-unknown-name": ["ImportError"],
        "body-of-the-package": ["ImportError"],
        # as a class statement would, __module__ falls back to the builtins' __name__
        "body-empty-namespace": ["returned", None],
    }


def test_import_statements_of_module_bodies_read_odd_modules_as_python_does(run_python):
    # Whatever sys.modules holds is what an import statement gets; the bodies' statements must
    # fail as the same statements in Python do.
    rc, out, err = run_python(
        """
        import json, sys, types
        import fastapi, litserve

        def outcome(statement):
            try:
                statement()
            except Exception as exc:
                return [type(exc).__name__, str(exc)]
            return ["ok"]

        def drop_package():
            for name in [name for name in sys.modules if name.split(".")[0] == "kestrava"]:
                del sys.modules[name]

        class NamedByANumber:
            __name__ = 42

        results = {}
        real_abc = sys.modules["abc"]
        sys.modules["abc"] = NamedByANumber()
        results["from-import, __name__ not a str"] = [
            outcome(lambda: __import__("kestrava")), outcome(lambda: exec("from abc import ABC", {}))]
        sys.modules["abc"] = real_abc
        drop_package()

        for label, name in [("star-import, __name__ not a str", 42), ("star-import, item not a str", "fastapi")]:
            odd = types.ModuleType("fastapi")
            vars(odd).update(vars(fastapi))
            odd.__name__, odd.__all__ = name, ["Request", 1]
            sys.modules["fastapi"] = odd
            results[label] = [outcome(lambda: __import__("kestrava")),
                              outcome(lambda: exec("from fastapi import *", {}))]
            drop_package()
        sys.modules["fastapi"] = fastapi
        print(json.dumps(results))
        """
    )
    assert rc == 0, err
    results = json.loads(out)
    assert results["from-import, __name__ not a str"][0] == [
        "ImportError",
        "cannot import name 'ABC' from '<unknown module name>' (unknown location)",
    ]
    assert {label: native for label, (native, python) in results.items() if native != python} == {}
