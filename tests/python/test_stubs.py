"""qorm-stubs/__init__.pyi against the module it describes.

mypy cannot import the module (it runs on another Python), so nothing else
notices when a method is added, renamed or given another argument and the
stubs stay behind. These tests read the stubs with ast and compare them with
the signatures pybind11 gives the running module: the same methods, the same
overloads in the same order, the same argument names and defaults, and
positional-only exactly where the module takes positional arguments only.
The types themselves are checked by scripts/check-stubs with mypy.

The stubs are read from this file's checkout (tests/python/../../qorm-stubs);
without them the tests skip.
"""
import ast
import os
import re
import unittest

import qorm

STUBS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                      "..", "..", "qorm-stubs", "__init__.pyi"))

# pybind11 names the arguments it was given no name for arg0, arg1, ...; they
# cannot be passed by keyword.
UNNAMED = re.compile(r"arg\d+$")


def stub_module():
    with open(STUBS, encoding="utf-8") as source:
        return ast.parse(source.read(), STUBS)


def stub_signatures(class_node):
    """{method: [(names, positional_only, defaults), one per overload]}."""
    signatures = {}
    for node in class_node.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        arguments = node.args
        positional = arguments.posonlyargs + arguments.args
        names = [a.arg for a in positional[1:]] + [a.arg for a in arguments.kwonlyargs]
        names += ["*" + arguments.vararg.arg] if arguments.vararg else []
        names += ["**" + arguments.kwarg.arg] if arguments.kwarg else []
        positional_only = [a.arg for a in arguments.posonlyargs[1:]]
        defaults = {a.arg: ast.literal_eval(d)
                    for a, d in zip(positional[len(positional) - len(arguments.defaults):],
                                    arguments.defaults)}
        defaults.update({a.arg: ast.literal_eval(d)
                         for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults) if d is not None})
        signatures.setdefault(node.name, []).append((names, positional_only, defaults))
    return signatures


def runtime_signatures():
    """The same, from the signature lines of pybind11's docstrings."""
    signatures = {}
    for name, method in vars(qorm.Qorm).items():
        if not callable(method):
            continue
        pattern = re.compile(r"^(?:\d+\. )?%s\((.*)\) -> .*$" % re.escape(name))
        overloads = []
        for line in (method.__doc__ or "").splitlines():
            match = pattern.match(line)
            if match is None:
                continue
            parameters = [p for p in match.group(1).split(", ") if not p.startswith("self:")]
            names, defaults = [], {}
            for parameter in parameters:
                declared, _, default = parameter.partition(" = ")
                names.append(declared.split(":")[0])
                if default:
                    defaults[names[-1]] = ast.literal_eval(default)
            overloads.append((names, [n for n in names if UNNAMED.match(n)], defaults))
        signatures[name] = overloads
    return signatures


@unittest.skipUnless(os.path.isfile(STUBS), "qorm-stubs is not beside these tests")
class StubsMatchModule(unittest.TestCase):
    def test_module_declares_only_qorm(self):
        module = stub_module()
        declared = [node.name for node in module.body
                    if isinstance(node, (ast.ClassDef, ast.FunctionDef))]
        # The stubs' own type variables are private names, no attributes.
        declared += [target.id for node in module.body if isinstance(node, ast.Assign)
                     for target in node.targets if isinstance(target, ast.Name)
                     and not target.id.startswith("_")]
        public = [name for name in vars(qorm) if not name.startswith("__")]
        self.assertEqual(declared, public)

    def test_methods_overloads_and_arguments(self):
        module = stub_module()
        (class_node,) = [node for node in module.body
                         if isinstance(node, ast.ClassDef) and node.name == "Qorm"]
        # Overloads with the same arguments, one after another, count as one
        # on both sides: the stubs may type one of the module's as several
        # (update() of a mapping of mixed types and of one type), and the
        # module may take the same names in several ways (load()).
        def merged(signatures):
            return {name: [overload for i, overload in enumerate(overloads)
                           if i == 0 or overload != overloads[i - 1]]
                    for name, overloads in signatures.items()}

        stubs = merged(stub_signatures(class_node))
        runtime = merged(runtime_signatures())
        self.assertEqual(sorted(stubs), sorted(runtime))
        for name in runtime:
            with self.subTest(name):
                self.assertTrue(runtime[name], "no signature in the docstring of %s" % name)
                self.assertEqual(stubs[name], runtime[name])
