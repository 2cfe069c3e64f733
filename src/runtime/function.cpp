// A native function type that binds arguments and introspects exactly like a Python function:
// inspect reads its parameters from a describing code object that never runs.
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "runtime/internal.hpp"

namespace kv {

PyTypeObject* function_type = nullptr;

namespace {

constexpr int kCoOptimized = 0x0001;
constexpr int kCoNewLocals = 0x0002;
constexpr int kCoVarargs = 0x0004;
constexpr int kCoVarkeywords = 0x0008;
constexpr int kCoCoroutine = 0x0080;

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// ---------------------------------------------------------------------------------------
// Argument binding, with the interpreter's own messages.

Ref quoted_names(const std::vector<PyObject*>& names) {
  // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
  std::vector<Ref> reprs;
  for (PyObject* n : names) reprs.push_back(Ref::steal(PyObject_Repr(n)));
  size_t n = reprs.size();
  if (n == 1) return reprs[0];
  if (n == 2) return Ref::steal(PyUnicode_FromFormat("%U and %U", reprs[0].get(), reprs[1].get()));
  Ref out = Ref::steal(PyUnicode_FromString(""));
  for (size_t i = 0; i < n; ++i) {
    const char* sep = i + 1 == n ? "and " : "";
    Ref piece = Ref::steal(PyUnicode_FromFormat(i + 1 == n ? "%s%U" : "%s%U, ", sep, reprs[i].get()));
    out = Ref::steal(PyUnicode_Concat(out.get(), piece.get()));
  }
  return out;
}

void raise_missing(FunctionObject* fn, const std::vector<PyObject*>& names, const char* kind) {
  Ref joined = quoted_names(names);
  PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", fn->qualname,
               static_cast<int>(names.size()), kind, names.size() == 1 ? "" : "s", joined.get());
  throw PyError{};
}

void raise_too_many_positional(FunctionObject* fn, Py_ssize_t given, const Ref* locals) {
  Py_ssize_t defcount = fn->defaults ? PyTuple_GET_SIZE(fn->defaults) : 0;
  Py_ssize_t kwonly_given = 0;
  for (int i = fn->argcount; i < fn->argcount + fn->kwonlycount; ++i)
    if (locals[static_cast<size_t>(i)]) ++kwonly_given;
  bool plural;
  Ref sig;
  if (defcount) {
    plural = true;
    sig = Ref::steal(PyUnicode_FromFormat("from %zd to %d", fn->argcount - defcount, fn->argcount));
  } else {
    plural = fn->argcount != 1;
    sig = Ref::steal(PyUnicode_FromFormat("%d", fn->argcount));
  }
  Ref kwonly_sig =
      kwonly_given ? Ref::steal(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                     given != 1 ? "s" : "", kwonly_given,
                                                     kwonly_given != 1 ? "s" : ""))
                   : Ref::steal(PyUnicode_FromString(""));
  PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", fn->qualname,
               sig.get(), plural ? "s" : "", given, kwonly_sig.get(),
               given == 1 && !kwonly_given ? "was" : "were");
  throw PyError{};
}

#if PY_VERSION_HEX >= 0x030D0000
// 3.13 suggests the closest parameter name for an unexpected keyword, by the interpreter's
// own measure: a Levenshtein distance where a change of case costs half a change.
constexpr size_t kMoveCost = 2;
constexpr size_t kCaseCost = 1;
constexpr size_t kMaxNameSize = 40;

size_t substitution_cost(char a, char b) {
  if ((a & 31) != (b & 31)) return kMoveCost;
  if (a == b) return 0;
  if ('A' <= a && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
  if ('A' <= b && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
  return a == b ? kCaseCost : kMoveCost;
}

size_t edit_distance(const char* a, size_t a_size, const char* b, size_t b_size, size_t max_cost) {
  while (a_size && b_size && a[0] == b[0]) ++a, ++b, --a_size, --b_size;
  while (a_size && b_size && a[a_size - 1] == b[b_size - 1]) --a_size, --b_size;
  if (a_size == 0 || b_size == 0) return (a_size + b_size) * kMoveCost;
  if (a_size > kMaxNameSize || b_size > kMaxNameSize) return max_cost + 1;
  if (b_size < a_size) {
    std::swap(a, b);
    std::swap(a_size, b_size);
  }
  if ((b_size - a_size) * kMoveCost > max_cost) return max_cost + 1;
  size_t row[kMaxNameSize];
  for (size_t i = 0; i < a_size; ++i) row[i] = (i + 1) * kMoveCost;
  size_t result = 0;
  for (size_t bi = 0; bi < b_size; ++bi) {
    size_t distance = result = bi * kMoveCost;
    size_t minimum = SIZE_MAX;
    for (size_t ai = 0; ai < a_size; ++ai) {
      size_t substitute = distance + substitution_cost(b[bi], a[ai]);
      distance = row[ai];
      size_t insert_delete = (result < distance ? result : distance) + kMoveCost;
      result = insert_delete < substitute ? insert_delete : substitute;
      row[ai] = result;
      if (result < minimum) minimum = result;
    }
    if (minimum > max_cost) return max_cost + 1;
  }
  return result;
}

// The closest named parameter to `keyword`, or NULL. Only an aid to the message: a keyword that
// cannot be encoded (a lone surrogate) gets no suggestion, and the error stays the TypeError.
PyObject* suggested_parameter(FunctionObject* fn, PyObject* keyword) {
  Py_ssize_t name_size = 0;
  const char* name = PyUnicode_AsUTF8AndSize(keyword, &name_size);
  if (!name) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* best = nullptr;
  size_t best_distance = SIZE_MAX;
  for (int i = 0; i < fn->argcount + fn->kwonlycount; ++i) {
    PyObject* candidate = PyTuple_GET_ITEM(fn->varnames, i);
    int same = PyUnicode_Compare(candidate, keyword);
    if (same == -1 && PyErr_Occurred()) throw PyError{};
    if (same == 0) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(candidate, &size);
    if (!text) throw PyError{};
    size_t max_distance = (static_cast<size_t>(name_size) + static_cast<size_t>(size) + 3) * kMoveCost / 6;
    if (best_distance - 1 < max_distance) max_distance = best_distance - 1;
    size_t d = edit_distance(name, static_cast<size_t>(name_size), text, static_cast<size_t>(size), max_distance);
    if (d > max_distance) continue;
    if (!best || d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}
#endif

void raise_unexpected_keyword(FunctionObject* fn, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
  if (PyObject* suggestion = suggested_parameter(fn, key)) {
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                 fn->qualname, key, suggestion);
    throw PyError{};
  }
#endif
  PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->qualname, key);
  throw PyError{};
}

// Fills `locals` in the order of the parameters, as the interpreter binds a call. `args` are
// the call's arguments (positional, then the values of `kwnames`), already owned: binding
// allocates and runs Python code (a keyword's __eq__ and __hash__), and moves each argument
// into its place. `locals` has room for every parameter and starts empty.
void bind(FunctionObject* fn, Ref* args, Py_ssize_t nargs, PyObject* kwnames, Ref* locals) {
  const int argcount = fn->argcount;
  const int named = argcount + fn->kwonlycount;
  Ref kwdict;
  if (fn->varkw) {
    kwdict = new_dict();
    locals[static_cast<size_t>(named + fn->varargs)] = kwdict;
  }
  Py_ssize_t n = nargs < argcount ? nargs : argcount;
  for (Py_ssize_t i = 0; i < n; ++i) locals[static_cast<size_t>(i)] = std::move(args[i]);
  if (fn->varargs) {
    Py_ssize_t extra = nargs > argcount ? nargs - argcount : 0;
    Ref rest = Ref::steal(PyTuple_New(extra));
    for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(rest.get(), i, args[argcount + i].release());
    locals[static_cast<size_t>(named)] = rest;
  }
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Ref& value = args[nargs + k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", fn->qualname);
      throw PyError{};
    }
    // Names are interned, so identity almost always finds the parameter; otherwise the keyword
    // is compared as the interpreter compares it, its own __eq__ first.
    int j = 0;
    while (j < named && PyTuple_GET_ITEM(fn->varnames, j) != key) ++j;
    if (j == named) {
      for (j = 0; j < named; ++j) {
        int eq = PyObject_RichCompareBool(key, PyTuple_GET_ITEM(fn->varnames, j), Py_EQ);
        if (eq < 0) throw PyError{};
        if (eq) break;
      }
    }
    if (j == named) {
      if (!kwdict) raise_unexpected_keyword(fn, key);
      if (PyDict_SetItem(kwdict.get(), key, value.get()) < 0) throw PyError{};
      continue;
    }
    if (locals[static_cast<size_t>(j)]) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", fn->qualname, key);
      throw PyError{};
    }
    locals[static_cast<size_t>(j)] = std::move(value);
  }
  if (nargs > argcount && !fn->varargs) raise_too_many_positional(fn, nargs, locals);
  if (nargs < argcount) {
    // __defaults__ is always a tuple (its setter sees to that) and no Python code runs while
    // it is read here, as in the interpreter's own binding.
    Py_ssize_t defcount = fn->defaults ? PyTuple_GET_SIZE(fn->defaults) : 0;
    Py_ssize_t required = argcount - defcount;
    std::vector<PyObject*> missing;
    for (Py_ssize_t i = nargs; i < required; ++i)
      if (!locals[static_cast<size_t>(i)]) missing.push_back(PyTuple_GET_ITEM(fn->varnames, i));
    if (!missing.empty()) raise_missing(fn, missing, "positional");
    for (Py_ssize_t i = required > nargs ? required : nargs; i < argcount; ++i)
      if (!locals[static_cast<size_t>(i)])
        locals[static_cast<size_t>(i)] = Ref::borrow(PyTuple_GET_ITEM(fn->defaults, i - required));
  }
  if (fn->kwonlycount) {
    // Held: a lookup may run a key's __eq__, and that may replace __kwdefaults__.
    Ref kwdefaults = Ref::steal_or_null(Py_XNewRef(fn->kwdefaults));
    std::vector<PyObject*> missing;
    for (int i = argcount; i < named; ++i) {
      if (locals[static_cast<size_t>(i)]) continue;
      PyObject* pname = PyTuple_GET_ITEM(fn->varnames, i);
      PyObject* def = kwdefaults ? PyDict_GetItemWithError(kwdefaults.get(), pname) : nullptr;
      if (def) {
        locals[static_cast<size_t>(i)] = Ref::borrow(def);
        continue;
      }
      if (PyErr_Occurred()) throw PyError{};
      missing.push_back(pname);
    }
    if (!missing.empty()) raise_missing(fn, missing, "keyword-only");
  }
}

// Most functions have a handful of parameters: their arguments are bound on the stack.
constexpr size_t kInlineParams = 8;

// Runs the body over the bound arguments, inside the recursion guard.
PyObject* run_body(FunctionObject* fn, PyObject* const* locals, Py_ssize_t count) {
  Call call{fn, locals, count};
  RecursionGuard depth;
  return fn->body(call).release();
}

// A coroutine function's call: the coroutine keeps the bound arguments, or nothing when it
// has no steps to run them.
PyObject* start_coroutine(FunctionObject* fn, PyObject* const* locals, Py_ssize_t count) {
  return fn->steps ? new_coroutine(fn, locals, count) : new_coroutine(fn, nullptr, 0);
}

PyObject* run(FunctionObject* fn, PyObject* const* locals, Py_ssize_t count) {
  return fn->coroutine ? start_coroutine(fn, locals, count) : run_body(fn, locals, count);
}

// New references to a function and the arguments of a call that gives every parameter by
// position and nothing else: they are the bound arguments as they stand.
class PositionalCall {
 public:
  PositionalCall(PyObject* function, PyObject* const* args, size_t count) : count_(count + 1) {
    Py_INCREF(function);
    owned_[0] = function;
    for (size_t i = 0; i < count; ++i) owned_[i + 1] = Py_NewRef(args[i]);
  }
  ~PositionalCall() {
    for (size_t i = 0; i < count_; ++i) Py_DECREF(owned_[i]);
  }
  PositionalCall(const PositionalCall&) = delete;
  PositionalCall& operator=(const PositionalCall&) = delete;
  PyObject* const* args() const noexcept { return owned_ + 1; }

 private:
  size_t count_;
  PyObject* owned_[kInlineParams + 1];
};

// References on the stack when few, else on C++'s heap: making one runs no Python code.
class RefBuffer {
 public:
  explicit RefBuffer(size_t count) : heap_(count > kInlineParams ? new Ref[count] : nullptr) {}
  Ref* data() noexcept { return heap_ ? heap_.get() : inline_; }

 private:
  Ref inline_[kInlineParams];
  std::unique_ptr<Ref[]> heap_;
};

// Binds any other call and runs it. The caller's arguments and keyword names are owned first,
// before binding allocates anything: a caller may only borrow them (a partial passes its stored
// arguments), and the *args tuple or the **kwargs dict can run the collector, whose finalizers
// may drop them. Out of line, so that the all-positional path keeps a small frame.
__attribute__((noinline)) PyObject* bind_and_run(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames, size_t n) {
  Ref held_kwnames = Ref::steal_or_null(Py_XNewRef(kwnames));
  size_t given = static_cast<size_t>(nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
  RefBuffer owned(given);
  for (size_t i = 0; i < given; ++i) owned.data()[i] = Ref::borrow(args[i]);
  RefBuffer locals(n);
  bind(fn, owned.data(), nargs, kwnames, locals.data());
  PyObject* inline_raw[kInlineParams];
  std::unique_ptr<PyObject*[]> heap_raw(n > kInlineParams ? new PyObject*[n] : nullptr);
  PyObject** raw = heap_raw ? heap_raw.get() : inline_raw;
  for (size_t i = 0; i < n; ++i) raw[i] = locals.data()[i].get();
  return run(fn, raw, static_cast<Py_ssize_t>(n));
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    // The call owns what it runs on, as an interpreter frame does: the function itself and its
    // arguments, copied out of the caller's array with new references. A caller may only
    // borrow them (a staticmethod, a partial, a property), and Python code that the body runs
    // can drop the last reference elsewhere or free the array.
    FunctionObject* fn = as_fn(self);
    size_t n = static_cast<size_t>(fn->argcount + fn->kwonlycount + fn->varargs + fn->varkw);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == fn->argcount && static_cast<size_t>(nargs) == n && n <= kInlineParams) {
      PositionalCall owned(self, args, n);
      return run(fn, owned.args(), nargs);
    }
    Ref held_function = Ref::borrow(self);
    return bind_and_run(fn, args, nargs, kwnames, n);
  });
}

// ---------------------------------------------------------------------------------------
// The type.

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* fn = as_fn(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(fn->dict);
  Py_VISIT(fn->name);
  Py_VISIT(fn->qualname);
  Py_VISIT(fn->module);
  Py_VISIT(fn->doc);
  Py_VISIT(fn->code);
  Py_VISIT(fn->defaults);
  Py_VISIT(fn->kwdefaults);
  Py_VISIT(fn->annotations);
  Py_VISIT(fn->globals);
  Py_VISIT(fn->defining_class);
  Py_VISIT(fn->varnames);
  return 0;
}

// Breaks cycles, as the interpreter's func_clear does: name, qualname and code stay, since
// every slot may read them, and so do the parameter names and the globals a call still reads
// (a tuple of strings and the module's dict, which breaks its own cycles).
int function_clear(PyObject* self) {
  FunctionObject* fn = as_fn(self);
  Py_CLEAR(fn->dict);
  Py_CLEAR(fn->module);
  Py_CLEAR(fn->doc);
  Py_CLEAR(fn->defaults);
  Py_CLEAR(fn->kwdefaults);
  Py_CLEAR(fn->annotations);
  Py_CLEAR(fn->defining_class);
  return 0;
}

// Inside the interpreter's trashcan: what a function holds (its defaults, its __dict__) may hold
// another function, and a chain of any length frees a bounded number of levels at a time.
void function_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  FunctionObject* fn = as_fn(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, function_dealloc)
  if (fn->weakreflist) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(fn->name);
  Py_CLEAR(fn->qualname);
  Py_CLEAR(fn->code);
  Py_CLEAR(fn->globals);
  Py_CLEAR(fn->varnames);
  tp->tp_free(self);
  Py_DECREF(tp);
  Py_TRASHCAN_END
}

PyObject* function_repr(PyObject* self) {
  return guarded([&] { return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self); });
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  return guarded([&] { return obj == nullptr || obj == Py_None ? Py_NewRef(self) : PyMethod_New(self, obj); });
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_fn(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
  return set_str_attribute(as_fn(self)->name, value, "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_str_attribute(as_fn(self)->qualname, value, "__qualname__ must be set to a string object");
}

PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_fn(self)->code); }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_fn(self)->globals); }

PyObject* get_defaults(PyObject* self, void*) {
  PyObject* d = as_fn(self)->defaults;
  return Py_NewRef(d ? d : Py_None);
}
int set_defaults(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->defaults, Py_XNewRef(value));
  return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
  PyObject* d = as_fn(self)->kwdefaults;
  return Py_NewRef(d ? d : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->kwdefaults, Py_XNewRef(value));
  return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
  return guarded([&] {
    FunctionObject* fn = as_fn(self);
    if (!fn->annotations) {
      Ref made = new_dict();  // allocating may run a finalizer that sets __annotations__
      if (!fn->annotations) fn->annotations = made.release();
    }
    return Py_NewRef(fn->annotations);
  });
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->annotations, Py_XNewRef(value));
  return 0;
}

// asyncio.iscoroutinefunction on 3.10 looks for this marker rather than the code flags.
PyObject* get_is_coroutine(PyObject* self, void*) {
  if (!as_fn(self)->coroutine) {
    PyErr_SetString(PyExc_AttributeError, "_is_coroutine");
    return nullptr;
  }
  return guarded([]() -> PyObject* {
    Ref mod = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
    return mod.attr("_is_coroutine").release();
  });
}

PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_fn(self)->qualname); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef function_members[] = {
    {"__module__", KV_T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", KV_T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", KV_T_PYSSIZET, offsetof(FunctionObject, dict), KV_READONLY, nullptr},
    {"__vectorcalloffset__", KV_T_PYSSIZET, offsetof(FunctionObject, vectorcall), KV_READONLY, nullptr},
    {"__weaklistoffset__", KV_T_PYSSIZET, offsetof(FunctionObject, weakreflist), KV_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr}};

PyType_Spec function_spec = {
    "kestrava.function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots};

// The code object inspect reads the parameters from.
Ref describing_code(const std::string& module, const std::string& name, const std::string& qualname,
                    PyObject* varnames, int argcount, int kwonlycount, int flags) {
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(module.c_str(), name.c_str(), 0)));
  Ref replace = code.attr("replace");
  Ref kw = new_dict();
  set_item(kw.get(), "co_argcount", integer(argcount).get());
  set_item(kw.get(), "co_posonlyargcount", integer(0).get());
  set_item(kw.get(), "co_kwonlyargcount", integer(kwonlycount).get());
  set_item(kw.get(), "co_nlocals", integer(PyTuple_GET_SIZE(varnames)).get());
  set_item(kw.get(), "co_varnames", varnames);
  set_item(kw.get(), "co_flags", integer(flags).get());
#if PY_VERSION_HEX >= 0x030B0000
  set_item(kw.get(), "co_qualname", text(qualname).get());
#else
  (void)qualname;
  // 3.10's empty code has no instructions at all: running it (exec, or a function made over
  // it) reads past its end, and a frame over it has no line. It gets the body later versions
  // give it, `raise AssertionError` on line co_firstlineno. A coroutine's frame starts with the
  // first value sent already pushed, which its code pops first with GEN_START.
  static const char raise_assertion_error[] = {74 /* LOAD_ASSERTION_ERROR */, 0, '\x82' /* RAISE_VARARGS */, 1};
  static const char gen_start[] = {'\x81' /* GEN_START */, 1 /* a coroutine */};
  std::string instructions;
  if (flags & kCoCoroutine) instructions.append(gen_start, sizeof gen_start);
  instructions.append(raise_assertion_error, sizeof raise_assertion_error);
  const char one_line[] = {static_cast<char>(instructions.size()), 0};
  set_item(kw.get(), "co_code",
           Ref::steal(PyBytes_FromStringAndSize(instructions.data(), static_cast<Py_ssize_t>(instructions.size())))
               .get());
  set_item(kw.get(), "co_linetable", Ref::steal(PyBytes_FromStringAndSize(one_line, sizeof one_line)).get());
  set_item(kw.get(), "co_stacksize", integer(1).get());
#endif
  return call_star(replace.get(), nullptr, kw.get());
}

// Native levels entered on this thread. Initial-exec where the platform has it: a load from
// the thread pointer instead of a call into the dynamic loader per access (the extension is
// loaded once, at import, so the static TLS block has room for one int).
#if defined(__ELF__)
thread_local int native_depth __attribute__((tls_model("initial-exec"))) = 0;
#else
thread_local int native_depth = 0;
#endif

}  // namespace

void RecursionGuard::enter() {
  if (Py_EnterRecursiveCall("")) throw PyError{};
  int depth = native_depth + 1;
#if PY_VERSION_HEX >= 0x030C0000
  bool too_deep = depth > kMaxNativeDepth || depth > Py_GetRecursionLimit();
#else
  bool too_deep = depth > kMaxNativeDepth;
#endif
  if (too_deep) {
    Py_LeaveRecursiveCall();
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    throw PyError{};
  }
  native_depth = depth;
}

void RecursionGuard::leave() noexcept {
  --native_depth;
  Py_LeaveRecursiveCall();
}

int init_function_type() {
  function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
  return function_type ? 0 : -1;
}

void set_defining_class(PyObject* function, PyObject* cls) {
  if (Py_TYPE(function) != function_type) return;
  Py_XSETREF(as_fn(function)->defining_class, Py_NewRef(cls));
}

// ---------------------------------------------------------------------------------------
// Describing functions.

Fn::Fn(const char* name, std::initializer_list<const char*> params, Body body)
    : name_(name), params_(params.begin(), params.end()), body_(body) {}

Fn Fn::coroutine(const char* name, std::initializer_list<const char*> params, StepFn steps) {
  Fn fn(name, params, static_cast<Body>(nullptr));
  fn.steps_ = steps;
  fn.coroutine_ = true;
  return fn;
}

Fn& Fn::defaults(std::initializer_list<PyObject*> values) {
  for (PyObject* v : values) defaults_.push_back(Ref::borrow(v));
  return *this;
}
Fn& Fn::annotate(const char* name, PyObject* annotation) {
  annotations_.emplace_back(name, Ref::borrow(annotation));
  return *this;
}
Fn& Fn::doc(const char* text) {
  doc_ = text;
  return *this;
}
Fn& Fn::abstract() {
  abstract_ = true;
  return *this;
}

Ref Fn::make(const Namespace& ns, const std::string& qualprefix) const {
  // Parameter names in binding order: positional, keyword-only, *args, **kwargs.
  std::vector<std::string> positional, kwonly;
  std::string star, starstar;
  bool after_star = false;
  for (const std::string& p : params_) {
    if (p.rfind("**", 0) == 0) {
      starstar = p.substr(2);
    } else if (p.rfind("*", 0) == 0) {
      star = p.substr(1);
      after_star = true;
    } else {
      (after_star ? kwonly : positional).push_back(p);
    }
  }
  std::vector<std::string> order(positional);
  order.insert(order.end(), kwonly.begin(), kwonly.end());
  if (!star.empty()) order.push_back(star);
  if (!starstar.empty()) order.push_back(starstar);

  Ref varnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(order.size())));
  for (size_t i = 0; i < order.size(); ++i) {
    PyTuple_SET_ITEM(varnames.get(), static_cast<Py_ssize_t>(i), interned(order[i]).release());
  }
  int flags = kCoOptimized | kCoNewLocals | (star.empty() ? 0 : kCoVarargs) |
              (starstar.empty() ? 0 : kCoVarkeywords) | (coroutine_ ? kCoCoroutine : 0);
  std::string qualname = qualprefix + name_;
  // __module__ is the defining namespace's __name__, None where it has none.
  PyObject* module_name = PyDict_GetItemWithError(ns.dict(), text("__name__").get());
  if (!module_name && PyErr_Occurred()) throw PyError{};
  Ref module = Ref::borrow(module_name ? module_name : Py_None);
  Ref code = describing_code(as_string(module.get()), name_, qualname, varnames.get(),
                             static_cast<int>(positional.size()), static_cast<int>(kwonly.size()), flags);

  Ref defaults;
  if (!defaults_.empty()) {
    defaults = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(defaults_.size())));
    for (size_t i = 0; i < defaults_.size(); ++i)
      PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i), Ref(defaults_[i]).release());
  }
  Ref annotations = new_dict();
  for (const auto& [k, v] : annotations_) set_item(annotations.get(), interned(k).get(), v.get());

  FunctionObject* fn = PyObject_GC_New(FunctionObject, function_type);
  if (!fn) throw PyError{};
  fn->vectorcall = function_vectorcall;
  fn->dict = nullptr;
  fn->name = text(name_).release();
  fn->qualname = text(qualname).release();
  fn->module = module.release();
  fn->doc = doc_ ? text(doc_).release() : Py_NewRef(Py_None);
  fn->code = code.release();
  fn->defaults = defaults.release();
  fn->kwdefaults = nullptr;
  fn->annotations = annotations.release();
  fn->globals = Py_NewRef(ns.dict());
  fn->defining_class = nullptr;
  fn->varnames = varnames.release();
  fn->weakreflist = nullptr;
  fn->body = body_;
  fn->steps = steps_;
  fn->argcount = static_cast<int>(positional.size());
  fn->kwonlycount = static_cast<int>(kwonly.size());
  fn->varargs = !star.empty();
  fn->varkw = !starstar.empty();
  fn->coroutine = coroutine_;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(fn));
  return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

Ref no_op(Call&) { return Ref::borrow(Py_None); }

Ref def(const Namespace& ns, const Fn& fn) {
  Ref f = fn.make(ns, "");
  ns.set(fn.name(), f.get());
  return f;
}

Ref Call::global(const char* global_name) const { return lookup_global(fn->globals, kv::name(global_name)); }

Method Call::super_method(const char* attr_name) const {
  if (!fn->defining_class || count == 0) {
    PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
    throw PyError{};
  }
  Ref defining_class = Ref::borrow(fn->defining_class);  // the lookup may run Python code
  return kv::super_method(defining_class.get(), locals[0], kv::name(attr_name));
}

Ref Call::super(const char* attr_name) const {
  Method method = super_method(attr_name);
  if (!method.self) return method.callable;
  return Ref::steal(PyMethod_New(method.callable.get(), method.self));
}

Ref Call::from_import(const char* module, const char* name, int level) const {
  return import_from(fn->globals, module, name, level);
}

}  // namespace kv
