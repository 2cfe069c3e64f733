// Coroutines whose bodies are native state machines. The coroutine object itself answers
// send/throw/close and am_send (asyncio's task step); `await` gets a small iterator wrapper,
// as with the interpreter's own coroutines.
#include "runtime/internal.hpp"

namespace kv {

PyTypeObject* coroutine_type = nullptr;
PyTypeObject* coroutine_wrapper_type = nullptr;

namespace {

struct CoroutineObject {
  PyObject_HEAD
  FunctionObject* fn;
  PyObject* locals;    // tuple of bound arguments, or NULL
  PyObject* awaiting;  // the iterator of the object being awaited
  PyObject* name;
  PyObject* qualname;
  int step;
  bool started;
  bool running;
  bool finished;
};

struct WrapperObject {
  PyObject_HEAD
  PyObject* coro;
};

CoroutineObject* as_coro(PyObject* o) { return reinterpret_cast<CoroutineObject*>(o); }

// The iterator `await obj` drives, with the interpreter's checks and messages.
Ref awaitable_iter(PyObject* obj) {
  if (PyCoro_CheckExact(obj)) return Ref::borrow(obj);
  if (PyGen_CheckExact(obj)) {
    PyObject* code = PyObject_GetAttrString(obj, "gi_code");
    Ref c = Ref::steal(code);
    Ref flags = c.attr("co_flags");
    if (PyLong_AsLong(flags.get()) & 0x0100 /* CO_ITERABLE_COROUTINE */) return Ref::borrow(obj);
  }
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
  if (PyCoro_CheckExact(it.get()) || Py_TYPE(it.get()) == coroutine_type) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    throw PyError{};
  }
  if (!PyIter_Check(it.get())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.get())->tp_name);
    throw PyError{};
  }
  return it;
}

void finish(CoroutineObject* c) {
  c->finished = true;
  c->running = false;
  Py_CLEAR(c->awaiting);
  Py_CLEAR(c->locals);
}

// Runs the body from its current step. Returns NEXT with a value to yield, RETURN with the
// result, or ERROR with the exception set.
PySendResult run_steps(CoroutineObject* c, PyObject* received, PyObject** out) {
  try {
    Ref value = Ref::borrow(received);
    for (;;) {
      Py_ssize_t n = c->locals ? PyTuple_GET_SIZE(c->locals) : 0;
      Call call{c->fn, c->locals ? &PyTuple_GET_ITEM(c->locals, 0) : nullptr, n};
      Step s = c->fn->steps ? c->fn->steps(call, c->step, value.get()) : Step::done(Ref::borrow(Py_None));
      if (s.next < 0) {
        finish(c);
        *out = s.value.release();
        return PYGEN_RETURN;
      }
      Ref it = awaitable_iter(s.value.get());
      c->step = s.next;
      PyObject* result = nullptr;
      PySendResult r = PyIter_Send(it.get(), Py_None, &result);
      if (r == PYGEN_ERROR) throw PyError{};
      if (r == PYGEN_NEXT) {
        c->awaiting = it.release();
        c->running = false;
        *out = result;
        return PYGEN_NEXT;
      }
      value = Ref::steal(result);
    }
  } catch (const PyError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  finish(c);
  *out = nullptr;
  return PYGEN_ERROR;
}

bool check_runnable(CoroutineObject* c) {
  if (c->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return false;
  }
  if (c->finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return false;
  }
  return true;
}

PySendResult coro_send(PyObject* self, PyObject* arg, PyObject** out) {
  CoroutineObject* c = as_coro(self);
  *out = nullptr;
  if (!check_runnable(c)) return PYGEN_ERROR;
  if (!c->started && arg != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    return PYGEN_ERROR;
  }
  c->started = true;
  c->running = true;
  if (c->awaiting) {
    PyObject* result = nullptr;
    PySendResult r = PyIter_Send(c->awaiting, arg, &result);
    if (r == PYGEN_NEXT) {
      c->running = false;
      *out = result;
      return PYGEN_NEXT;
    }
    Py_CLEAR(c->awaiting);
    if (r == PYGEN_ERROR) {
      finish(c);
      return PYGEN_ERROR;
    }
    Ref value = Ref::steal(result);
    return run_steps(c, value.get(), out);
  }
  return run_steps(c, arg, out);
}

// Turns a send result into what a Python-level call returns.
PyObject* send_result(PySendResult r, PyObject* value) {
  if (r == PYGEN_NEXT) return value;
  if (r == PYGEN_ERROR) return nullptr;
  // StopIteration carrying the value exactly, even a tuple or an exception.
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
  Py_DECREF(value);
  if (exc) {
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

PyObject* coro_send_method(PyObject* self, PyObject* arg) {
  PyObject* out = nullptr;
  PySendResult r = coro_send(self, arg, &out);
  return send_result(r, out);
}

PyObject* coro_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
#if PY_VERSION_HEX >= 0x030C0000
  if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                "the (type, exc, tb) signature of throw() is deprecated, "
                                "use the single-arg signature instead.",
                                1) < 0)
    return nullptr;
#endif
  CoroutineObject* c = as_coro(self);
  if (!check_runnable(c)) return nullptr;
  if (c->awaiting) {
    // Delegate to the awaited iterator when it can take the exception.
    PyObject* meth = PyObject_GetAttrString(c->awaiting, "throw");
    if (meth) {
      c->running = true;
      PyObject* result = PyObject_Vectorcall(meth, args, static_cast<size_t>(nargs), nullptr);
      Py_DECREF(meth);
      if (result) {
        c->running = false;
        return result;
      }
      Py_CLEAR(c->awaiting);
      if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        finish(c);
        return nullptr;
      }
      Caught stop;
      PyObject* received = PyObject_GetAttrString(stop.value(), "value");
      if (!received) {
        finish(c);
        return nullptr;
      }
      PyObject* out = nullptr;
      PySendResult r = run_steps(c, received, &out);
      Py_DECREF(received);
      return send_result(r, out);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
  }
  // The body catches nothing: the exception ends the coroutine.
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  Ref exc;
  try {
    if (PyExceptionInstance_Check(typ)) {
      if (val != Py_None) {
        PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
        return nullptr;
      }
      exc = Ref::borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
      exc = PyExceptionInstance_Check(val) ? Ref::borrow(val)
            : val == Py_None               ? call(typ)
            : PyTuple_Check(val)           ? call_star(typ, val, nullptr)
                                           : call(typ, {val});
    } else {
      PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                   Py_TYPE(typ)->tp_name);
      return nullptr;
    }
  } catch (const PyError&) {
    return nullptr;
  }
  if (tb != Py_None) {
    if (!PyTraceBack_Check(tb)) {
      PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
      return nullptr;
    }
    PyException_SetTraceback(exc.get(), tb);
  }
  c->started = true;
  finish(c);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

PyObject* coro_close_method(PyObject* self, PyObject*) {
  CoroutineObject* c = as_coro(self);
  if (c->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  Ref awaiting = Ref::steal_or_null(c->awaiting);
  c->awaiting = nullptr;
  c->started = true;
  finish(c);
  if (awaiting) {
    PyObject* meth = PyObject_GetAttrString(awaiting.get(), "close");
    if (!meth) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
    } else {
      PyObject* r = PyObject_CallNoArgs(meth);
      Py_DECREF(meth);
      if (!r) return nullptr;
      Py_DECREF(r);
    }
  }
  return Py_NewRef(Py_None);
}

PyObject* new_wrapper(PyObject* coro) {
  WrapperObject* w = PyObject_GC_New(WrapperObject, coroutine_wrapper_type);
  if (!w) return nullptr;
  w->coro = Py_NewRef(coro);
  PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
  return reinterpret_cast<PyObject*>(w);
}

PyObject* coro_await(PyObject* self) { return new_wrapper(self); }
PyObject* coro_await_method(PyObject* self, PyObject*) { return new_wrapper(self); }

PyObject* get_cr_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->running); }
PyObject* get_cr_await(PyObject* self, void*) {
  PyObject* a = as_coro(self)->awaiting;
  return Py_NewRef(a ? a : Py_None);
}
PyObject* get_cr_frame(PyObject*, void*) { return Py_NewRef(Py_None); }
PyObject* get_cr_code(PyObject* self, void*) { return Py_NewRef(as_coro(self)->fn->code); }
PyObject* get_cr_suspended(PyObject* self, void*) {
  CoroutineObject* c = as_coro(self);
  return PyBool_FromLong(c->awaiting != nullptr && !c->running);
}

void coro_finalize(PyObject* self) {
  CoroutineObject* c = as_coro(self);
  if (c->started || c->finished) return;
  Caught pending;  // a finalizer must leave the error indicator as it found it
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
    PyErr_WriteUnraisable(self);
  if (pending.value()) pending.restore();
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroutineObject* c = as_coro(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<PyObject*>(c->fn));
  Py_VISIT(c->locals);
  Py_VISIT(c->awaiting);
  Py_VISIT(c->name);
  Py_VISIT(c->qualname);
  return 0;
}

int coro_clear(PyObject* self) {
  CoroutineObject* c = as_coro(self);
  Py_CLEAR(c->fn);
  Py_CLEAR(c->locals);
  Py_CLEAR(c->awaiting);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  return 0;
}

void coro_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // The finalizer runs while the object is still tracked, as for the interpreter's coroutines.
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  coro_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* coro_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw_method)), METH_FASTCALL,
     nullptr},
    {"close", coro_close_method, METH_NOARGS, nullptr},
    {"__await__", coro_await_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {{"cr_running", get_cr_running, nullptr, nullptr, nullptr},
                             {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
                             {"cr_frame", get_cr_frame, nullptr, nullptr, nullptr},
                             {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
                             {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef coro_members[] = {{"__name__", KV_T_OBJECT, offsetof(CoroutineObject, name), 0, nullptr},
                              {"__qualname__", KV_T_OBJECT, offsetof(CoroutineObject, qualname), 0, nullptr},
                              {nullptr, 0, 0, 0, nullptr}};

PyType_Slot coro_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
                            {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
                            {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
                            {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
                            {Py_am_await, reinterpret_cast<void*>(coro_await)},
                            {Py_am_send, reinterpret_cast<void*>(coro_send)},
                            {Py_tp_methods, coro_methods},
                            {Py_tp_getset, coro_getset},
                            {Py_tp_members, coro_members},
                            {0, nullptr}};

PyType_Spec coro_spec = {"kestrava.coroutine", sizeof(CoroutineObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE
#ifdef Py_TPFLAGS_HAVE_AM_SEND
                             | Py_TPFLAGS_HAVE_AM_SEND
#endif
                         ,
                         coro_slots};

// --- the iterator `await` drives --------------------------------------------------------

PyObject* wrapper_iternext(PyObject* self) {
  PyObject* out = nullptr;
  PySendResult r = coro_send(reinterpret_cast<WrapperObject*>(self)->coro, Py_None, &out);
  return send_result(r, out);
}

PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  return coro_send(reinterpret_cast<WrapperObject*>(self)->coro, arg, out);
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
int wrapper_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coro);
  return 0;
}
void wrapper_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  wrapper_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot wrapper_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
                               {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
                               {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
                               {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                               {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
                               {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
                               {Py_tp_methods, wrapper_methods},
                               {0, nullptr}};

PyType_Spec wrapper_spec = {"kestrava.coroutine_wrapper", sizeof(WrapperObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE
#ifdef Py_TPFLAGS_HAVE_AM_SEND
                                | Py_TPFLAGS_HAVE_AM_SEND
#endif
                            ,
                            wrapper_slots};

}  // namespace

int init_coroutine_types() {
  coroutine_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coro_spec));
  if (!coroutine_type) return -1;
  coroutine_wrapper_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wrapper_spec));
  return coroutine_wrapper_type ? 0 : -1;
}

PyObject* new_coroutine(FunctionObject* fn, PyObject* locals) {
  CoroutineObject* c = PyObject_GC_New(CoroutineObject, coroutine_type);
  if (!c) return nullptr;
  c->fn = reinterpret_cast<FunctionObject*>(Py_NewRef(reinterpret_cast<PyObject*>(fn)));
  c->locals = Py_XNewRef(locals);
  c->awaiting = nullptr;
  c->name = Py_NewRef(fn->name);
  c->qualname = Py_NewRef(fn->qualname);
  c->step = 0;
  c->started = false;
  c->running = false;
  c->finished = false;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
  return reinterpret_cast<PyObject*>(c);
}

}  // namespace kv
