// The native runtime every module of the package is written against.
//
// Interpreter changes tracked here (gated where they are used):
//   3.11  code objects carry co_qualname; co_nlocals must match co_varnames;
//         PyErr_SetHandledException replaces PyErr_SetExcInfo.
//   3.12  PyErr_GetRaisedException replaces PyErr_Fetch; member types moved into Python.h;
//         throw(type, value, tb) warns; `await` drives the awaited iterator by tp_iternext.
//   3.13  an unexpected keyword argument's message suggests the closest parameter;
//         inspect's private coroutine marker was renamed (we never touch it).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv {

// Thrown when a C API call has failed: the Python exception is already set.
struct PyError {};

// An owning reference. Raw pointers come in only through steal() or borrow().
class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference; NULL means the call that made it failed.
  static Ref steal(PyObject* p) {
    if (!p) throw PyError{};
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref borrow(PyObject* p) {
    if (!p) throw PyError{};
    Py_INCREF(p);
    Ref r;
    r.p_ = p;
    return r;
  }
  // For the few calls where NULL without an exception means "absent".
  static Ref steal_or_null(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  inline Ref attr(const char* name) const;
  inline void set_attr(const char* name, PyObject* value) const;
  inline Ref optional_attr(const char* name) const;  // NULL when absent; no AttributeError is made
  inline bool has_attr(const char* name) const;       // AttributeError counts as "no"

 private:
  PyObject* p_ = nullptr;
};

// The table behind name(): interned names by the address of their literal text. Only the
// runtime (objects.cpp) adds to it; finding a name is inline, a pointer hash and a probe.
namespace names {
struct Slot {
  const char* text;
  PyObject* name;
  const char* utf8;  // the name's own UTF-8 text
};
extern Slot* slots;  // NULL until the first name is made
extern size_t mask;
inline size_t hash(const void* p) noexcept {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull) >> 20);
}
// The slot of `text`, or the empty one where it would go.
inline Slot& slot(const char* text) noexcept {
  for (size_t i = hash(text) & mask;; i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (s.text == text || !s.text) return s;
  }
}
PyObject* add(const char* s);  // the first use of a text
}  // namespace names

// An interned str for a literal text, made once and kept for the life of the process
// (borrowed). Found again by the literal's address, so call sites may pass names freely on
// hot paths; the interpreter's attribute caches and dict lookups then hit at once. A text in a
// buffer that may change or go away (a std::string) must not come here: interned() is its way.
inline PyObject* name(const char* s) {
  if (names::slots) {
    const names::Slot& slot = names::slot(s);
    if (slot.text) {
      assert(std::strcmp(slot.utf8, s) == 0 && "kv::name() takes literals; interned() is for other texts");
      return slot.name;
    }
  }
  return names::add(s);
}
// An interned str for a text whose buffer may change or go away (a std::string): made anew
// at each call, never kept by address.
Ref interned(const std::string& s);
// A tuple of the interned names of literal texts (keyword names of a call, names of a
// from-import), made once per distinct list of literals and kept (borrowed).
PyObject* names_tuple(std::initializer_list<const char*> texts);
// getattr(o, name, <absent>) without creating an AttributeError: an empty Ref when `o` has no
// such attribute; any other error raises.
Ref optional_attr(PyObject* o, PyObject* name);
inline Ref optional_attr(PyObject* o, const char* attr_name) { return optional_attr(o, name(attr_name)); }

inline Ref Ref::attr(const char* attr_name) const { return steal(PyObject_GetAttr(p_, name(attr_name))); }
inline Ref Ref::optional_attr(const char* attr_name) const { return kv::optional_attr(p_, name(attr_name)); }
inline void Ref::set_attr(const char* attr_name, PyObject* value) const {
  if (PyObject_SetAttr(p_, name(attr_name), value) < 0) throw PyError{};
}
inline bool Ref::has_attr(const char* attr_name) const { return bool(optional_attr(attr_name)); }
Ref text(const char* s);
Ref text(const std::string& s);
Ref integer(long long v);
Ref new_dict();
Ref new_list();
Ref tuple(std::initializer_list<PyObject*> items);
void list_append(PyObject* list, PyObject* item);
void set_item(PyObject* mapping, PyObject* key, PyObject* value);
inline void set_item(PyObject* mapping, const char* key, PyObject* value) { set_item(mapping, name(key), value); }
bool truth(PyObject* o);
std::string as_string(PyObject* o);  // str(o), UTF-8

// `a, b = value`, with the interpreter's unpacking errors.
std::vector<Ref> unpack(PyObject* value, size_t count);

// The exception an `except` clause is handling: fetched from the error indicator.
class Caught {
 public:
  Caught();  // takes the current exception; the indicator is left clear
  bool matches(PyObject* exc_type) const;
  PyObject* value() const noexcept { return value_.get(); }  // NULL when nothing was raised
  [[noreturn]] void reraise();
  void restore();  // puts it back on the error indicator
  // raise exc_type(message) inside the handler: the caught exception becomes its context.
  [[noreturn]] void raise_in_handler(PyObject* exc_type, PyObject* message) const;

  // While alive, `caught` is the exception being handled (sys.exc_info(), and the context of
  // anything raised meanwhile), as inside an except clause.
  class Handling {
   public:
    explicit Handling(const Caught& caught);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    PyObject* previous_ = nullptr;
#if PY_VERSION_HEX < 0x030B0000
    PyObject* previous_type_ = nullptr;
    PyObject* previous_tb_ = nullptr;
#endif
  };

 private:
  Ref type_, value_, traceback_;
};

// Runs `body`; if it raises an exception matching `exc_type`, runs `handler` with it.
template <typename Body, typename Handler>
auto try_except(PyObject* exc_type, Body&& body, Handler&& handler) -> decltype(body()) {
  try {
    return body();
  } catch (const PyError&) {
    Caught caught;
    if (!caught.matches(exc_type)) caught.reraise();
    Caught::Handling handling(caught);
    return handler(caught);
  }
}

// Calls. Positional arguments in order, then keyword arguments in order.
using Kw = std::pair<const char*, PyObject*>;
// A call with its arguments laid out anew: `self` (when not NULL) in front, then `args`, then
// the keyword values; the method `method_name` of `self` when that is set, else `callable`.
Ref call_laid_out(PyObject* callable, PyObject* self, std::initializer_list<PyObject*> args,
                  std::initializer_list<Kw> kwargs, PyObject* method_name);
// Calls with a few positional arguments are made inline, on an array of the call site's.
constexpr size_t kInlineArgs = 8;
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {},
                std::initializer_list<Kw> kwargs = {}) {
  if (kwargs.size() || args.size() > kInlineArgs) return call_laid_out(callable, nullptr, args, kwargs, nullptr);
  if (args.size() == 0) return Ref::steal(PyObject_CallNoArgs(callable));
  PyObject* slots[kInlineArgs + 1];
  std::copy(args.begin(), args.end(), slots + 1);
  return Ref::steal(PyObject_Vectorcall(callable, slots + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// callable(*args, **kwargs) with ready tuple/dict (either may be NULL).
Ref call_star(PyObject* callable, PyObject* args, PyObject* kwargs);
// The keyword arguments of `f(..., a=x, b=y, **extra)`: named ones first, then `extra`.
Ref keywords(std::initializer_list<Kw> named, PyObject* extra = nullptr);
// self.name(args..., kwargs...): the method is looked up as getattr would, without making a
// bound method.
inline Ref call_method(PyObject* self, const char* method_name, std::initializer_list<PyObject*> args = {},
                       std::initializer_list<Kw> kwargs = {}) {
  if (kwargs.size() || args.size() >= kInlineArgs) return call_laid_out(nullptr, self, args, kwargs, name(method_name));
  PyObject* slots[kInlineArgs];
  slots[0] = self;
  std::copy(args.begin(), args.end(), slots + 1);
  return Ref::steal(PyObject_VectorcallMethod(name(method_name), slots, 1 + args.size(), nullptr));
}

// A method found for a call: `callable`, called with `self` in front when `self` is set (a
// function not bound yet: no bound method is made for it).
struct Method {
  Ref callable;
  PyObject* self = nullptr;  // borrowed from the caller's arguments
};
// super(defining_class, self).<name>, found as super() finds it, without a super object.
Method super_method(PyObject* defining_class, PyObject* self, PyObject* name);
Ref call(const Method& method, std::initializer_list<PyObject*> args = {}, std::initializer_list<Kw> kwargs = {});
// method(positional..., *args, name=value..., **extra), `args` a tuple and `extra` a dict
// (either may be NULL).
Ref call_star(const Method& method, std::initializer_list<PyObject*> positional, PyObject* args,
              std::initializer_list<Kw> named, PyObject* extra);

// Module namespaces: globals with lookups that fall back to the built-in names, and the
// import statements module bodies are made of.
class Namespace {
 public:
  explicit Namespace(Ref dict) : dict_(std::move(dict)) {}
  PyObject* dict() const noexcept { return dict_.get(); }

  Ref get(const char* name) const;  // globals, then builtins, else NameError
  void set(const char* name, PyObject* value) const;

  // import name [as alias]
  void import(const char* name, const char* alias = nullptr) const;
  // from module import names... (level > 0: relative to this module's package)
  void import_from(const char* module, std::initializer_list<const char*> names, int level = 0) const;
  // Returns the names instead of binding them (a from-import inside a function body).
  std::vector<Ref> from_import(const char* module, std::initializer_list<const char*> names,
                               int level = 0) const;
  // from module import *
  void import_star(const char* module) const;

 private:
  Ref dict_;
};

// `from module import name` run with the given globals (level > 0: relative to their package).
Ref import_from(PyObject* globals, const char* module, const char* name, int level = 0);

// Looks `name` up in a globals dict, then in the builtins; NameError when absent.
Ref lookup_global(PyObject* globals, PyObject* name);

// ---------------------------------------------------------------------------------------
// Native functions that introspect like Python functions.

struct Call;
using Body = Ref (*)(Call&);

// A coroutine's body is a native state machine. A step runs with the coroutine's bound arguments; it either finishes with a value or asks
// to await an object and names the step that receives the awaited value.
struct Step {
  Ref value;        // the result, or the object to await
  int next = -1;    // -1: finished with `value`; otherwise the step to resume with
  static Step done(Ref v) { return {std::move(v), -1}; }
  static Step await(Ref awaitable, int resume_at) { return {std::move(awaitable), resume_at}; }
};
using StepFn = Step (*)(Call&, int step, PyObject* received);

struct FunctionObject;

// Describes one function before it exists; the owner (a class or a module) makes it.
class Fn {
 public:
  // params: names in order; "*name" collects further positional arguments, "**name" further
  // keyword arguments; names after "*name" (or a bare "*") are keyword-only.
  Fn(const char* name, std::initializer_list<const char*> params, Body body);
  // A coroutine function: calling it binds the arguments and returns a coroutine that runs
  // `steps`; with no steps the coroutine holds nothing and completes with None.
  static Fn coroutine(const char* name, std::initializer_list<const char*> params, StepFn steps = nullptr);
  Fn& defaults(std::initializer_list<PyObject*> values);        // last positional params
  Fn& annotate(const char* name, PyObject* annotation);          // "return" for the result
  Fn& doc(const char* text);
  Fn& abstract();                                                // pass through abstractmethod

  // Makes the function object for the given namespace and qualified-name prefix.
  Ref make(const Namespace& ns, const std::string& qualprefix) const;
  const char* name() const noexcept { return name_; }
  bool is_abstract() const noexcept { return abstract_; }

 private:
  const char* name_;
  std::vector<std::string> params_;
  Body body_ = nullptr;
  StepFn steps_ = nullptr;
  std::vector<Ref> defaults_;
  std::vector<std::pair<std::string, Ref>> annotations_;
  const char* doc_ = nullptr;
  bool coroutine_ = false;
  bool abstract_ = false;
};

// The bound arguments of one call, in the order of the parameters (the collected
// positional arguments as a tuple, the collected keywords as a dict).
struct Call {
  FunctionObject* fn;
  PyObject* const* locals;
  Py_ssize_t count;

  PyObject* operator[](Py_ssize_t i) const noexcept { return locals[i]; }
  // A module-level name of the defining module, looked up now.
  Ref global(const char* name) const;
  // super().<name> as seen from the defining class, bound to `self` (the first argument).
  Ref super(const char* name) const;
  // The same, ready to be called without a bound method.
  Method super_method(const char* name) const;
  // `from module import name` run inside the function (relative to the defining module).
  Ref from_import(const char* module, const char* name, int level = 0) const;
};

// The body of a step a developer supplies: binds its parameters, does nothing, returns None.
Ref no_op(Call&);

// Defines a module-level function: binds it in the namespace and returns it.
Ref def(const Namespace& ns, const Fn& fn);

// ---------------------------------------------------------------------------------------
// Classes, made the way a class statement makes them.

class ClassDef {
 public:
  ClassDef(const Namespace& ns, const char* name, std::initializer_list<PyObject*> bases);
  // Adds a method to the class namespace now (defaults and annotations are made by then).
  ClassDef& def(const Fn& fn);
  // Calls the metaclass; binds the class in the module namespace and returns it.
  Ref create();

 private:
  const Namespace& ns_;
  std::string name_;
  Ref bases_;
  Ref meta_;
  Ref body_;
  std::vector<Ref> functions_;
};


// ---------------------------------------------------------------------------------------
// Modules served from this library.

using ModuleBody = void (*)(const Namespace&);
struct ModuleEntry {
  const char* name;
  bool is_package;
  ModuleBody body;  // NULL: no statements of its own
};

// Installs the finder for the table (once per process) and makes `package` a package.
void install_module_table(PyObject* package, const ModuleEntry* table, size_t count);

// Runs `fn` at a boundary CPython calls: C++ errors become "NULL with the exception set".
template <typename F>
PyObject* guarded(F&& fn) noexcept {
  try {
    return fn();
  } catch (const PyError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native error without an exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected native error");
  }
  return nullptr;
}

// Py_EnterRecursiveCall for the life of a scope. Recursion that never leaves native code has
// no Python frame to count it, so native bodies and coroutine resumes count themselves and
// runaway recursion ends in RecursionError, as it does in Python.
//
// That call alone is not enough: from 3.12 it counts against a fixed C limit (10000 on 3.13),
// more native levels than an 8 MB stack holds (a level takes about 1 KB, nearly 3 KB under
// AddressSanitizer), and on any version a program may raise sys.getrecursionlimit() far beyond
// what the stack holds. So the levels are also counted here, never beyond kMaxNativeDepth and,
// from 3.12, against that limit as Python frames are (before 3.12 the interpreter's own count
// already holds every native level against it). Per thread: a native level never outlives the
// call that entered it. Entering and leaving are out of line, next to the per-thread count,
// so that reading it is a plain thread-local load.
class RecursionGuard {
 public:
  RecursionGuard() { enter(); }
  ~RecursionGuard() { leave(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

  static constexpr int kMaxNativeDepth = 2000;

 private:
  static void enter();  // throws PyError with RecursionError set
  static void leave() noexcept;
};

int init_types();  // the runtime's own types, once per process

}  // namespace kv

namespace kv {

// try: body() finally: cleanup(). When `body` raises, `cleanup` runs with that exception being
// handled and it is raised again afterwards; an exception from `cleanup` replaces it, with the
// body's exception as its context.
template <typename Body, typename Cleanup>
auto try_finally(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
  auto cleanup_and_reraise = [&] {
    Caught caught;
    {
      Caught::Handling handling(caught);
      cleanup();
    }
    caught.reraise();
  };
  if constexpr (std::is_void_v<decltype(body())>) {
    try {
      body();
    } catch (const PyError&) {
      cleanup_and_reraise();
    }
    cleanup();
  } else {
    std::optional<decltype(body())> result;
    try {
      result.emplace(body());
    } catch (const PyError&) {
      cleanup_and_reraise();
    }
    cleanup();
    return std::move(*result);
  }
}

// Calls close() on every object of `objects` (a list nobody else holds), as nested finally
// clauses would: a failing close keeps no other object open, and the last error is raised with
// the earlier ones as its context.
inline void close_all(PyObject* objects) {
  std::optional<Caught> failure;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objects); ++i) {
    try {
      std::optional<Caught::Handling> handling;
      if (failure) handling.emplace(*failure);
      Ref object = Ref::borrow(PyList_GET_ITEM(objects, i));
      call_method(object.get(), "close");
    } catch (const PyError&) {
      failure.emplace();
    }
  }
  if (failure) failure->reraise();
}

}  // namespace kv
