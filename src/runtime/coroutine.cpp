// Coroutines whose bodies are native state machines. The coroutine object itself answers
// send/throw/close and am_send (asyncio's task step); `await` gets a small iterator wrapper,
// as with the interpreter's own coroutines.
//
// Every way in (send, throw, close, am_send, the wrapper's iternext) goes through the same few
// functions below, which raise PyError; the slots and methods are thin guarded() boundaries.
#include "runtime/internal.hpp"

#include <frameobject.h>

#include <cstring>

namespace kv {

PyTypeObject* coroutine_type = nullptr;
PyTypeObject* coroutine_wrapper_type = nullptr;

namespace {

constexpr long kCoIterableCoroutine = 0x0100;

// name and qualname are never NULL. tp_clear empties the rest and marks the coroutine
// finished, so no path ever runs a body that has lost its function or arguments. The bound
// arguments are kept in the object itself (ob_size of them), so a coroutine is one allocation.
struct CoroutineObject {
  PyObject_VAR_HEAD
  FunctionObject* fn;
  PyObject* awaiting;  // the iterator of the object being awaited
  PyObject* name;
  PyObject* qualname;
  PyObject* frame;     // what cr_frame shows, made the first time it is read
  PyObject* weakreflist;
  int step;
  bool started;
  bool running;
  bool delegating;  // running only to pass a throw() or close() on to what it awaits
  bool finished;
  PyObject* locals[1];  // the bound arguments; NULL once the coroutine is over
};

// What it awaits, as cr_await shows it and as `await` checks it: the interpreter's coroutines
// show it while suspended and, before 3.13, while passing a throw() or close() on to it; never
// while the body itself runs.
PyObject* shown_awaiting(CoroutineObject* c) {
#if PY_VERSION_HEX >= 0x030D0000
  bool shown = !c->running;
#else
  bool shown = !c->running || c->delegating;
#endif
  return shown ? c->awaiting : nullptr;
}

void clear_locals(CoroutineObject* c) {
  for (Py_ssize_t i = 0; i < Py_SIZE(c); ++i) Py_CLEAR(c->locals[i]);
}

// Holds its coroutine for its whole life; it has no tp_clear (a cycle through it is broken
// by the coroutine's), so `coro` is never NULL.
struct WrapperObject {
  PyObject_HEAD
  PyObject* coro;
};

CoroutineObject* as_coro(PyObject* o) { return reinterpret_cast<CoroutineObject*>(o); }
CoroutineObject* wrapped(PyObject* wrapper) { return as_coro(reinterpret_cast<WrapperObject*>(wrapper)->coro); }

// What one resumption hands back: a value to yield (PYGEN_NEXT) or the result (PYGEN_RETURN).
struct Resumed {
  PySendResult kind = PYGEN_ERROR;
  Ref value;
};

// Sets exactly this exception instance as the one being raised: no context is added.
void raise_exception(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
  PyObject* tb = PyException_GetTraceback(exc.get());
  PyErr_Restore(type.release(), exc.release(), tb);
#endif
}

// The value of the StopIteration being raised, which is cleared.
Ref stop_iteration_value() {
  Caught stop;
  return Ref::steal(PyObject_GetAttr(stop.value(), name("value")));
}

// The interpreter's own cr_await getter of its coroutines, found once in their type's table:
// whether one is suspended in an await of its own, read as the interpreter's `await` reads it.
getter python_coroutine_cr_await = nullptr;

// A generator made into a coroutine by types.coroutine: awaitable as it is.
bool is_generator_coroutine(PyObject* obj) {
  if (!PyGen_CheckExact(obj)) return false;
  Ref flags = Ref::borrow(obj).attr("gi_code").attr("co_flags");
  long value = PyLong_AsLong(flags.get());
  if (value == -1 && PyErr_Occurred()) throw PyError{};
  return (value & kCoIterableCoroutine) != 0;
}

[[noreturn]] void raise_awaited_already() {
  PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
  throw PyError{};
}

// The iterator `await obj` drives, with the checks of the interpreter's own `await`, in its
// order and with its messages. A coroutine, Python's or ours, is driven as it is, unless it is
// suspended in an await of its own: someone else is driving it then.
Ref awaitable_iter(PyObject* obj) {
  if (PyCoro_CheckExact(obj)) {
    Ref awaited = Ref::steal(python_coroutine_cr_await(obj, nullptr));
    if (awaited.get() != Py_None) raise_awaited_already();
    return Ref::borrow(obj);
  }
  if (Py_TYPE(obj) == coroutine_type) {
    if (shown_awaiting(as_coro(obj))) raise_awaited_already();
    return Ref::borrow(obj);
  }
  if (is_generator_coroutine(obj)) return Ref::borrow(obj);
  PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
  if (!am || !am->am_await) {
#if PY_VERSION_HEX >= 0x030E0000
    PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", Py_TYPE(obj)->tp_name);
#else
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(obj)->tp_name);
#endif
    throw PyError{};
  }
  Ref it = Ref::steal(am->am_await(obj));
  // __await__ must return an iterator, not a coroutine of any kind (ours stand for Python's).
  if (PyCoro_CheckExact(it.get()) || Py_TYPE(it.get()) == coroutine_type || is_generator_coroutine(it.get())) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    throw PyError{};
  }
  if (!PyIter_Check(it.get())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.get())->tp_name);
    throw PyError{};
  }
  return it;
}

// One step of `yield from it`: what the iterator yields, or what it returns.
Resumed send_to(PyObject* it, PyObject* arg) {
  PyObject* result = nullptr;
  PySendResult kind = PyIter_Send(it, arg, &result);
  if (kind == PYGEN_ERROR) throw PyError{};
  return {kind, Ref::steal(result)};
}

void finish(CoroutineObject* c) {
  c->finished = true;
  c->running = false;
  Py_CLEAR(c->awaiting);
  clear_locals(c);
  Py_CLEAR(c->frame);
}

// The body ends with the exception that is set. PEP 479: a StopIteration leaving it would
// read as the coroutine's return, so it becomes a RuntimeError caused by it.
[[noreturn]] void fail(CoroutineObject* c) {
  finish(c);
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    Caught stop;
    Ref error = call(PyExc_RuntimeError, {text("coroutine raised StopIteration").get()});
    PyException_SetCause(error.get(), Ref::borrow(stop.value()).release());
    PyException_SetContext(error.get(), Ref::borrow(stop.value()).release());
    raise_exception(std::move(error));
  }
  throw PyError{};
}

// While alive, the coroutine is executing: re-entry is refused and cr_running reads True.
// Before 3.13 a throw() or close() reaching it while it passes one on is passed on again, so
// the marks nest: each puts back what it found.
class Executing {
 public:
  explicit Executing(CoroutineObject* c) : c_(c), was_running_(c->running) { c_->running = true; }
  ~Executing() { c_->running = was_running_; }
  Executing(const Executing&) = delete;
  Executing& operator=(const Executing&) = delete;

 private:
  CoroutineObject* c_;
  bool was_running_;
};

// While alive, the executing coroutine only passes a throw() or close() on to what it awaits.
class Delegating {
 public:
  explicit Delegating(CoroutineObject* c) : c_(c), was_delegating_(c->delegating) { c_->delegating = true; }
  ~Delegating() { c_->delegating = was_delegating_; }
  Delegating(const Delegating&) = delete;
  Delegating& operator=(const Delegating&) = delete;

 private:
  CoroutineObject* c_;
  bool was_delegating_;
};

// Runs part of the body: marked executing, counted against the recursion limit, and an
// exception leaving it ends the coroutine.
template <typename Part>
Resumed in_body(CoroutineObject* c, Part&& part) {
  Executing executing(c);
  try {
    RecursionGuard depth;
    return part();
  } catch (const PyError&) {
    fail(c);
  } catch (...) {
    finish(c);
    throw;
  }
}

// Runs the body from its current step with the value the pending `await` produced.
Resumed run_steps(CoroutineObject* c, Ref value) {
  // Python code has run since the coroutine was taken up (a lookup on the awaited object, its
  // throw() or close()), and it may have closed the coroutine meanwhile.
  if (c->finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    throw PyError{};
  }
  // Held for the whole run: the steps call back into Python. The arguments stay too: only
  // finishing clears them while the coroutine runs.
  Ref fn_ref = Ref::borrow(reinterpret_cast<PyObject*>(c->fn));
  FunctionObject* fn = c->fn;
  for (;;) {
    Call call{fn, c->locals, Py_SIZE(c)};
    Step s = fn->steps ? fn->steps(call, c->step, value.get()) : Step::done(Ref::borrow(Py_None));
    if (s.next < 0) {
      finish(c);
      return {PYGEN_RETURN, std::move(s.value)};
    }
    Ref it = awaitable_iter(s.value.get());
    c->step = s.next;
    Resumed r = send_to(it.get(), Py_None);
    if (r.kind == PYGEN_NEXT) {
      c->awaiting = it.release();
      return r;
    }
    value = std::move(r.value);
  }
}

// The pending `await` has produced `r`: pass on what it yields, or go on with the body.
Resumed after_await(CoroutineObject* c, Resumed r) {
  if (r.kind == PYGEN_NEXT) return r;
  Py_CLEAR(c->awaiting);
  return run_steps(c, std::move(r.value));
}

// An exception arriving at the pending `await` (thrown in, or raised by the awaited
// object's close()). From 3.12 the interpreter takes a StopIteration there for the awaited
// object's return; otherwise it leaves the body.
Resumed raise_at_await(CoroutineObject* c) {
#if PY_VERSION_HEX >= 0x030C0000
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) return after_await(c, {PYGEN_RETURN, stop_iteration_value()});
#else
  (void)c;
#endif
  throw PyError{};
}

void check_runnable(CoroutineObject* c) {
  if (c->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    throw PyError{};
  }
  if (c->finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    throw PyError{};
  }
}

Resumed send(CoroutineObject* c, PyObject* arg) {
  check_runnable(c);
  if (!c->started && arg != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    throw PyError{};
  }
  c->started = true;
  return in_body(c, [&] {
    if (!c->awaiting) return run_steps(c, Ref::borrow(arg));
    Ref awaiting = Ref::borrow(c->awaiting);
    return after_await(c, send_to(awaiting.get(), arg));
  });
}

// The native coroutine behind an awaited iterator, if it is one of ours.
CoroutineObject* native_coroutine(PyObject* it) {
  if (Py_TYPE(it) == coroutine_wrapper_type) return wrapped(it);
  if (Py_TYPE(it) == coroutine_type) return as_coro(it);
  return nullptr;
}

// Closes an awaited iterator as the interpreter does: a missing close() is fine, and an
// error looking it up is only reported. Returns false with the exception set if close() raised.
bool close_iterator(PyObject* it) {
  try {
    Ref close;
    try {
      close = optional_attr(it, "close");
    } catch (const PyError&) {
      PyErr_WriteUnraisable(it);
    }
    if (close) call(close.get());
    return true;
  } catch (const PyError&) {
    return false;
  }
}

// close() of what the coroutine awaits, with the coroutine marked executing meanwhile.
bool close_awaited(CoroutineObject* c, PyObject* awaited) {
  Ref held = Ref::borrow(awaited);
  Executing executing(c);
  Delegating delegating(c);
  return close_iterator(held.get());
}

// The body resumed at its pending `await` once what it awaited has passed a throw() or close()
// on, as the interpreter resumes a frame: refused while it runs or once it is over. With
// `value`, the awaited object returned it; without, the exception that is set reaches the body.
Resumed resume_after_delegating(CoroutineObject* c, Ref value) {
  check_runnable(c);
  if (value) return in_body(c, [&] { return after_await(c, {PYGEN_RETURN, std::move(value)}); });
  return in_body(c, [&] { return raise_at_await(c); });
}

Resumed throw_into(CoroutineObject* c, PyObject* typ, PyObject* val, PyObject* tb);

// The exception throw(typ, val) raises when typ is a class, made as the interpreter
// normalises one: a value that is already an instance of it is used as it is.
Ref instantiate(PyObject* typ, PyObject* val) {
  if (val && PyExceptionInstance_Check(val)) {
    int is_instance = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(val)), typ);
    if (is_instance < 0) throw PyError{};
    if (is_instance) return Ref::borrow(val);
  }
  Ref exc = !val || val == Py_None ? call(typ) : PyTuple_Check(val) ? call_star(typ, val, nullptr) : call(typ, {val});
  if (!PyExceptionInstance_Check(exc.get())) {
    PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                 Py_TYPE(exc.get())->tp_name);
    throw PyError{};
  }
  return exc;
}

// throw() where the coroutine itself takes the exception. The body catches nothing, so
// the exception ends it.
Resumed throw_here(CoroutineObject* c, PyObject* typ, PyObject* val, PyObject* tb) {
  if (tb == Py_None) tb = nullptr;
  if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    throw PyError{};
  }
  bool is_class = PyExceptionClass_Check(typ);
  if (!is_class) {
    if (!PyExceptionInstance_Check(typ)) {
      PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                   Py_TYPE(typ)->tp_name);
      throw PyError{};
    }
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      throw PyError{};
    }
  }
  // From here an error making the exception is what goes into the body instead.
  Ref exc;
  try {
    exc = is_class ? instantiate(typ, val) : Ref::borrow(typ);
  } catch (const PyError&) {
  }
  check_runnable(c);
  if (exc) {
    if (tb && PyException_SetTraceback(exc.get(), tb) < 0) throw PyError{};
    raise_exception(std::move(exc));
  }
  if (!c->started) {
    c->started = true;
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 an exception thrown before the body starts leaves it as it is.
    finish(c);
    throw PyError{};
#else
    fail(c);
#endif
  }
  return in_body(c, [&] { return raise_at_await(c); });
}

// throw(typ[, val[, tb]]); val and tb are NULL when not given. What the coroutine awaits (as
// cr_await shows it) takes the exception first.
Resumed throw_into(CoroutineObject* c, PyObject* typ, PyObject* val, PyObject* tb) {
  if (PyObject* awaited = shown_awaiting(c)) {
    Ref awaiting = Ref::borrow(awaited);
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
      // Being closed: what it awaits is closed first, then GeneratorExit is raised here.
      if (!close_awaited(c, awaiting.get())) return resume_after_delegating(c, Ref());
    } else {
      CoroutineObject* inner = native_coroutine(awaiting.get());
      // Looked up before the coroutine is marked executing, as the interpreter does.
      Ref throw_method = inner ? Ref() : optional_attr(awaiting.get(), "throw");
      if (inner || throw_method) {
        Resumed r;
        try {
          Executing executing(c);
          Delegating delegating(c);
          if (inner) {
            r = throw_into(inner, typ, val, tb);
          } else {
            PyObject* args[] = {typ, val, tb};
            size_t nargs = tb ? 3 : val ? 2 : 1;
            r = {PYGEN_NEXT, Ref::steal(PyObject_Vectorcall(throw_method.get(), args, nargs, nullptr))};
          }
        } catch (const PyError&) {
          // An iterator's throw() returns by raising StopIteration.
          if (PyErr_ExceptionMatches(PyExc_StopIteration)) r = {PYGEN_RETURN, stop_iteration_value()};
        }
        if (r.kind == PYGEN_NEXT) return r;
#if PY_VERSION_HEX < 0x030C0000
        // Before 3.12 the interpreter lets go of the awaited object before it resumes the body,
        // so even a body it refuses to resume (a running one) awaits nothing afterwards.
        Py_CLEAR(c->awaiting);
#endif
        return resume_after_delegating(c, std::move(r.value));
      }
    }
  }
  return throw_here(c, typ, val, tb);
}

// close(), as the interpreter closes its coroutines: what it awaits is closed first (before
// 3.13 also while a throw() or close() is being passed on to it), and then a running coroutine
// refuses.
PyObject* close(CoroutineObject* c) {
  PyObject* awaited = shown_awaiting(c);
  bool awaited_closed = !awaited || close_awaited(c, awaited);
  if (c->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    throw PyError{};
  }
  c->started = true;
  // Not suspended (not started, or done), or what it awaited closed: GeneratorExit ends the body.
  if (awaited_closed) {
    finish(c);
    return Py_NewRef(Py_None);
  }
  // The awaited object's close() raised: that exception reaches the body instead of GeneratorExit.
  Resumed r;
  try {
    r = in_body(c, [&] { return raise_at_await(c); });
  } catch (const PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_GeneratorExit)) throw;
    PyErr_Clear();
    return Py_NewRef(Py_None);
  }
  // The body went on (from 3.12, after a StopIteration).
  if (r.kind == PYGEN_NEXT) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    throw PyError{};
  }
#if PY_VERSION_HEX >= 0x030D0000
  return r.value.release();  // 3.13's close() returns what the body returned
#else
  return Py_NewRef(Py_None);
#endif
}

// What a Python-level send() or throw() returns: the value yielded, or NULL with
// StopIteration set, carrying the result exactly, even a tuple or an exception. Every run to
// completion ends here, so the StopIteration is returned, not thrown through C++ unwinding.
PyObject* method_result(Resumed r) {
  if (r.kind == PYGEN_NEXT) return r.value.release();
  if (r.value.get() == Py_None) {  // a bare StopIteration, as the interpreter's coroutines end
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  Ref stop = call(PyExc_StopIteration, {r.value.get()});
  PyErr_SetObject(PyExc_StopIteration, stop.get());
  return nullptr;
}

// --- the coroutine type -----------------------------------------------------------------

// Every way in holds the coroutine and what it was given for the whole call, as the
// interpreter's frames hold their operands: a caller may only borrow them (a partial, a bound
// method that Python code drops meanwhile), and the coroutine must outlive its own run.
struct Held {
  Ref coro;
  CoroutineObject* c;
  explicit Held(PyObject* self) : coro(Ref::steal_or_null(Py_NewRef(self))), c(as_coro(self)) {}
};
inline Ref hold(PyObject* o) { return Ref::steal_or_null(Py_XNewRef(o)); }

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  PySendResult kind = PYGEN_ERROR;
  Held held(self);
  Ref held_arg = hold(arg);
  *out = guarded([&] {
    Resumed r = send(held.c, arg);
    kind = r.kind;
    return r.value.release();
  });
  return *out ? kind : PYGEN_ERROR;
}

PyObject* coro_send_method(PyObject* self, PyObject* arg) {
  Held held(self);
  Ref held_arg = hold(arg);
  return guarded([&] { return method_result(send(held.c, arg)); });
}

PyObject* coro_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  Held held(self);
  Ref held_args[3];
  for (Py_ssize_t i = 0; i < nargs && i < 3; ++i) held_args[i] = hold(args[i]);
  return guarded([&] {
    if (nargs < 1 || nargs > 3) {
      PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                              : "throw expected at most 3 arguments, got %zd",
                   nargs);
      throw PyError{};
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
      throw PyError{};
#endif
    return method_result(throw_into(held.c, held_args[0].get(), held_args[1].get(), held_args[2].get()));
  });
}

PyObject* coro_close_method(PyObject* self, PyObject*) {
  Held held(self);
  return guarded([&] { return close(held.c); });
}

PyObject* new_wrapper(PyObject* coro) {
  WrapperObject* w = PyObject_GC_New(WrapperObject, coroutine_wrapper_type);
  if (!w) return nullptr;
  w->coro = Py_NewRef(coro);
  PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
  return reinterpret_cast<PyObject*>(w);
}

// `await coro`: as for the interpreter's coroutines, one suspended in an await of its own is
// being driven by someone else. (An explicit __await__() call is not checked, as there.)
PyObject* coro_await(PyObject* self) {
  if (shown_awaiting(as_coro(self))) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
  }
  return new_wrapper(self);
}
PyObject* coro_await_method(PyObject* self, PyObject*) { return new_wrapper(self); }

PyObject* get_cr_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->running); }
PyObject* get_cr_await(PyObject* self, void*) {
  PyObject* a = shown_awaiting(as_coro(self));
  return Py_NewRef(a ? a : Py_None);
}
PyObject* get_cr_code(PyObject* self, void*) {
  FunctionObject* fn = as_coro(self)->fn;
  return Py_NewRef(fn ? fn->code : Py_None);
}
#if PY_VERSION_HEX >= 0x030B0000
PyObject* get_cr_suspended(PyObject* self, void*) {
  CoroutineObject* c = as_coro(self);
  return PyBool_FromLong(c->awaiting != nullptr && !c->running);
}
#endif

// A frame that never runs, over the describing code, until the coroutine is done: inspect
// and asyncio tell a coroutine that has not finished by cr_frame not being None.
PyObject* get_cr_frame(PyObject* self, void*) {
  return guarded([&] {
    CoroutineObject* c = as_coro(self);
    if (c->finished) return Py_NewRef(Py_None);
    if (!c->frame) {
      PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(c->fn->code),
                                         c->fn->globals, nullptr);
      Ref made = Ref::steal(reinterpret_cast<PyObject*>(frame));
#if PY_VERSION_HEX < 0x030B0000
      // 3.10 links a new frame to the one reading cr_frame; this one has no caller.
      Py_CLEAR(frame->f_back);
#endif
      // Allocating can run finalizers, and one of them may have read cr_frame meanwhile.
      if (!c->frame) c->frame = made.release();
    }
#if PY_VERSION_HEX < 0x030B0000
    // 3.10's inspect has no cr_suspended: it tells a coroutine that has not started by f_lasti == -1.
    reinterpret_cast<PyFrameObject*>(c->frame)->f_lasti = c->started ? 0 : -1;
#endif
    return Py_NewRef(c->frame);
  });
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coro(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
  return set_str_attribute(as_coro(self)->name, value, "__name__ must be set to a string object");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coro(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_str_attribute(as_coro(self)->qualname, value, "__qualname__ must be set to a string object");
}

// As the interpreter's: one never started warns; one suspended in an `await` is closed, so
// what it awaits is closed too. Errors are reported, never raised.
void coro_finalize(PyObject* self) {
  CoroutineObject* c = as_coro(self);
  if (c->finished) return;
  Caught pending;  // a finalizer must leave the error indicator as it found it
  if (!c->started) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
      PyErr_WriteUnraisable(self);
  } else {
    Ref closed = Ref::steal_or_null(guarded([&] { return close(c); }));
    if (!closed) PyErr_WriteUnraisable(self);
  }
  if (pending.value()) pending.restore();
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroutineObject* c = as_coro(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<PyObject*>(c->fn));
  for (Py_ssize_t i = 0; i < Py_SIZE(c); ++i) Py_VISIT(c->locals[i]);
  Py_VISIT(c->awaiting);
  Py_VISIT(c->name);
  Py_VISIT(c->qualname);
  Py_VISIT(c->frame);
  return 0;
}

// name and qualname stay (strings: a cycle through one is broken by its own __dict__).
int coro_clear(PyObject* self) {
  CoroutineObject* c = as_coro(self);
  c->finished = true;
  Py_CLEAR(c->fn);
  if (!c->running) clear_locals(c);  // a running step reads them; finishing clears them
  Py_CLEAR(c->awaiting);
  Py_CLEAR(c->frame);
  return 0;
}

// Inside the interpreter's trashcan, as every deallocation that can free another of its kind:
// a chain of coroutines, each holding the next among its arguments, is freed a bounded number
// of levels at a time rather than one C frame per link.
void coro_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  CoroutineObject* c = as_coro(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, coro_dealloc)
  // Weak references go first, untracked, as for the interpreter's coroutines; the finalizer
  // then runs while the object is tracked again.
  if (c->weakreflist) PyObject_ClearWeakRefs(self);
  PyObject_GC_Track(self);
  if (PyObject_CallFinalizerFromDealloc(self) == 0) {
    PyObject_GC_UnTrack(self);
    coro_clear(self);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
  }  // else resurrected by its finalizer
  Py_TRASHCAN_END
}

PyObject* coro_repr(PyObject* self) {
  return guarded([&] { return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self); });
}

PyMethodDef coro_methods[] = {
    {"send", coro_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw_method)), METH_FASTCALL,
     nullptr},
    {"close", coro_close_method, METH_NOARGS, nullptr},
    // In place of the am_await slot's wrapper: only `await` makes the check, not __await__().
    {"__await__", coro_await_method, METH_NOARGS | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {{"__name__", get_name, set_name, nullptr, nullptr},
                             {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
                             {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
                             {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
                             {"cr_frame", get_cr_frame, nullptr, nullptr, nullptr},
                             {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030B0000  // as for the interpreter's coroutines
                             {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
#endif
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", KV_T_PYSSIZET, offsetof(CoroutineObject, weakreflist), KV_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot coro_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
                            {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
                            {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
                            {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
                            {Py_am_await, reinterpret_cast<void*>(coro_await)},
                            {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
                            {Py_tp_methods, coro_methods},
                            {Py_tp_getset, coro_getset},
                            {Py_tp_members, coro_members},
                            {0, nullptr}};

PyType_Spec coro_spec = {"kestrava.coroutine", static_cast<int>(offsetof(CoroutineObject, locals)),
                         static_cast<int>(sizeof(PyObject*)),
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                             Py_TPFLAGS_DISALLOW_INSTANTIATION
#ifdef Py_TPFLAGS_HAVE_AM_SEND
                             | Py_TPFLAGS_HAVE_AM_SEND
#endif
                         ,
                         coro_slots};

// --- the iterator `await` drives --------------------------------------------------------

PyObject* wrapper_iternext(PyObject* self) {
  Held held(reinterpret_cast<WrapperObject*>(self)->coro);
  return guarded([&] { return method_result(send(held.c, Py_None)); });
}

PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  return coro_am_send(reinterpret_cast<WrapperObject*>(self)->coro, arg, out);
}

PyObject* wrapper_send(PyObject* self, PyObject* arg) {
  return coro_send_method(reinterpret_cast<WrapperObject*>(self)->coro, arg);
}
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return coro_throw_method(reinterpret_cast<WrapperObject*>(self)->coro, args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) {
  return coro_close_method(reinterpret_cast<WrapperObject*>(self)->coro, nullptr);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<WrapperObject*>(self)->coro);
  return 0;
}
void wrapper_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, wrapper_dealloc)
  Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coro);
  tp->tp_free(self);
  Py_DECREF(tp);
  Py_TRASHCAN_END
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot wrapper_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
                               {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
                               {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                               {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
                               {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
                               {Py_tp_methods, wrapper_methods},
                               {0, nullptr}};

PyType_Spec wrapper_spec = {"kestrava.coroutine_wrapper", sizeof(WrapperObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                Py_TPFLAGS_DISALLOW_INSTANTIATION
#ifdef Py_TPFLAGS_HAVE_AM_SEND
                                | Py_TPFLAGS_HAVE_AM_SEND
#endif
                            ,
                            wrapper_slots};

}  // namespace

int init_coroutine_types() {
  for (PyGetSetDef* g = PyCoro_Type.tp_getset; g && g->name && !python_coroutine_cr_await; ++g)
    if (std::strcmp(g->name, "cr_await") == 0) python_coroutine_cr_await = g->get;
  if (!python_coroutine_cr_await) {
    PyErr_SetString(PyExc_SystemError, "the interpreter's coroutines have no cr_await getter");
    return -1;
  }
  coroutine_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coro_spec));
  if (!coroutine_type) return -1;
  coroutine_wrapper_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
  return coroutine_wrapper_type ? 0 : -1;
}

PyObject* new_coroutine(FunctionObject* fn, PyObject* const* locals, Py_ssize_t count) {
  CoroutineObject* c = PyObject_GC_NewVar(CoroutineObject, coroutine_type, count);
  if (!c) return nullptr;
  c->fn = reinterpret_cast<FunctionObject*>(Py_NewRef(reinterpret_cast<PyObject*>(fn)));
  for (Py_ssize_t i = 0; i < count; ++i) c->locals[i] = Py_NewRef(locals[i]);
  c->awaiting = nullptr;
  c->name = Py_NewRef(fn->name);
  c->qualname = Py_NewRef(fn->qualname);
  c->frame = nullptr;
  c->weakreflist = nullptr;
  c->step = 0;
  c->started = false;
  c->running = false;
  c->delegating = false;
  c->finished = false;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
  return reinterpret_cast<PyObject*>(c);
}

}  // namespace kv
