// kestrava.serve.base: the two roots of every service class.
#include "modules.hpp"

namespace kestrava {

using kv::Call;
using kv::Fn;
using kv::Ref;
using kv::Step;

namespace {

// def __init__(self, model_path: str = None, api_path: str = "/predict", *args, **kwargs)
Ref init(Call& c) {
  // The parent initializer gets `api_path` by keyword, along with whatever `*args` and `**kwargs`
  // hold. It never receives `model_path`, which is stored here afterwards.
  PyObject *self = c[0], *model_path = c[1], *api_path = c[2], *args = c[3], *kwargs = c[4];
  kv::call_star(c.super_method("__init__"), {}, args, {{"api_path", api_path}}, kwargs);
  Ref::borrow(self).set_attr("model_path", model_path);
  return Ref::borrow(Py_None);
}

// def setup(self, device)
Ref setup(Call& c) {
  Ref self = Ref::borrow(c[0]);
  self.set_attr("device", c[1]);
  // `device` is set before `load_model` runs, so `load_model` can read `self.device`. Its result
  // becomes `self.model`.
  self.set_attr("model", kv::call_method(self.get(), "load_model").get());
  // `eval` is called only when the loaded model has that attribute. A model without one is kept as
  // it is.
  if (self.attr("model").has_attr("eval")) kv::call_method(self.attr("model").get(), "eval");
  return Ref::borrow(Py_None);
}

// def debug(self, request, device="cpu")
Ref debug(Call& c) {
  PyObject *self = c[0], *request = c[1], *device = c[2];
  // Runs the whole serving chain in process. `setup` gets `device` by keyword, then decode,
  // predict and encode each take the previous call's result, and the encoded response is returned.
  kv::call_method(self, "setup", {}, {{"device", device}});
  Ref decoded_input = kv::call_method(self, "decode_request", {request});
  Ref prediction = kv::call_method(self, "predict", {decoded_input.get()});
  return kv::call_method(self, "encode_response", {prediction.get()});
}

// async def debug(self, request, device="cpu")
Step debug_async(Call& c, int step, PyObject* received) {
  PyObject* self = c[0];
  // Works as a resumable step machine. Each awaited result comes back as `received` together with
  // the step number given to `Step::await`. Step 0 runs `setup` synchronously with `c[2]` as the
  // device, then awaits `decode_request` on `c[1]`.
  switch (step) {
    case 0: {
      kv::call_method(self, "setup", {}, {{"device", c[2]}});
      return Step::await(kv::call_method(self, "decode_request", {c[1]}), 1);
    }
    case 1:
      return Step::await(kv::call_method(self, "predict", {received}), 2);
    case 2:
      return Step::await(kv::call_method(self, "encode_response", {received}), 3);
    default:
      // Step 3 and any later step end the coroutine, returning the encoded response.
      return Step::done(Ref::borrow(received));
  }
}

// Both classes share this initializer. Its two defaults fill `model_path` (`None`) and `api_path`
// (`"/predict"`).
Fn init_fn(const kv::Namespace& ns) {
  Ref str = ns.get("str");
  return Fn("__init__", {"self", "model_path", "api_path", "*args", "**kwargs"}, init)
      .defaults({Py_None, kv::text("/predict").get()})
      .annotate("model_path", str.get())
      .annotate("api_path", str.get());
}

}  // namespace

void base_body(const kv::Namespace& ns) {
  ns.import("litserve", "ls");
  ns.import_from("abc", {"ABC", "abstractmethod"});

  // Derives from `litserve`'s `LitAPI`. `load_model` and the three request-path methods are marked
  // abstract and have no working body here.
  kv::ClassDef base(ns, "BaseLitAPI", {ns.get("ls").attr("LitAPI").get()});
  base.def(init_fn(ns));
  base.def(Fn("setup", {"self", "device"}, setup));
  base.def(Fn("load_model", {"self"}, kv::no_op).abstract());
  base.def(Fn("decode_request", {"self", "request"}, kv::no_op).abstract());
  base.def(Fn("predict", {"self", "batch_info"}, kv::no_op).abstract());
  base.def(Fn("encode_response", {"self", "predictions_info"}, kv::no_op).abstract());
  base.def(Fn("debug", {"self", "request", "device"}, debug).defaults({kv::name("cpu")}));
  base.create();

  // Has the same shape as `BaseLitAPI`, except that `decode_request`, `predict`, `encode_response`
  // and `debug` are coroutines, so `debug` awaits each step. `setup` and `load_model` stay
  // synchronous.
  kv::ClassDef async_base(ns, "AsyncBaseLitAPI", {ns.get("ls").attr("LitAPI").get()});
  async_base.def(init_fn(ns));
  async_base.def(Fn("setup", {"self", "device"}, setup));
  async_base.def(Fn("load_model", {"self"}, kv::no_op).abstract());
  async_base.def(Fn::coroutine("decode_request", {"self", "request"}).abstract());
  async_base.def(Fn::coroutine("predict", {"self", "batch_info"}).abstract());
  async_base.def(Fn::coroutine("encode_response", {"self", "predictions_info"}).abstract());
  async_base.def(Fn::coroutine("debug", {"self", "request", "device"}, debug_async).defaults({kv::name("cpu")}));
  async_base.create();
}

}  // namespace kestrava
