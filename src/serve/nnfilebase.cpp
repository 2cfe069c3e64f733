// kestrava.serve.nnfilebase: uploads decoded as by RequestLitAPI, predicted through four
// stages, answered with {"state": "success", "result": prediction}.
#include "modules.hpp"

namespace kestrava {

using kv::Call;
using kv::Fn;
using kv::Ref;

namespace {

// def __init__(self, model_path: str, api_path: str = "/predict", file_keyword: str = "request",
//              *args, **kwargs)
Ref init(Call& c) {
  PyObject *model_path = c[1], *api_path = c[2], *file_keyword = c[3], *args = c[4], *kwargs = c[5];
  // `self` is not forwarded. `model_path`, `api_path` and `file_keyword` go positionally to
  // `RequestLitAPI`'s initializer, which stores `file_keyword`.
  kv::call_star(c.super_method("__init__"), {model_path, api_path, file_keyword}, args, {}, kwargs);
  return Ref::borrow(Py_None);
}

// def decode_request(self, request: Request)
Ref decode_request(Call& c) { return kv::call(c.super_method("decode_request"), {c[1]}); }

// def predict(self, contents: dict) -> dict
Ref predict(Call& c) {
  PyObject* self = c[0];
  // Runs the four stages in a fixed order, each taking the previous stage's output. The mapping
  // made by `decode_request` enters `parser`, and `postprocess`'s result is the prediction.
  Ref parsed = kv::call_method(self, "parser", {c[1]});
  Ref preprocessed = kv::call_method(self, "preprocess", {parsed.get()});
  Ref forwarded = kv::call_method(self, "forward", {preprocessed.get()});
  return kv::call_method(self, "postprocess", {forwarded.get()});
}

// def encode_response(self, predictions_info) -> dict
Ref encode_response(Call& c) {
  Ref response = kv::new_dict();
  // `state` is always `success`, and the prediction is placed unchanged under `result`.
  kv::set_item(response.get(), "state", kv::name("success"));
  kv::set_item(response.get(), "result", c[1]);
  return response;
}

Fn stage(const char* name, PyObject* dict_type) {
  // Builds an abstract placeholder for one stage that takes a `contents` dict.
  return Fn(name, {"self", "contents"}, kv::no_op).annotate("contents", dict_type).abstract();
}

}  // namespace

void nnfilebase_body(const kv::Namespace& ns) {
  ns.import_from("abc", {"ABC", "abstractmethod"});
  ns.import_from("fastapi", {"Request"});
  // `RequestLitAPI` comes from the top-level `kestrava` package, so that package must already
  // expose it when this body runs.
  ns.import_from("kestrava", {"RequestLitAPI"});

  Ref str = ns.get("str");
  Ref dict = ns.get("dict");
  kv::ClassDef nn(ns, "NNRequestLitAPI", {ns.get("RequestLitAPI").get()});
  // The two defaults fill `api_path` and `file_keyword`; `model_path` has no default and must be
  // given.
  nn.def(Fn("__init__", {"self", "model_path", "api_path", "file_keyword", "*args", "**kwargs"}, init)
             .defaults({kv::text("/predict").get(), kv::name("request")})
             .annotate("model_path", str.get())
             .annotate("api_path", str.get())
             .annotate("file_keyword", str.get()));
  // Only delegates to the parent, so form parsing and the 400 and 415 refusals are
  // `RequestLitAPI`'s.
  nn.def(Fn("decode_request", {"self", "request"}, decode_request).annotate("request", ns.get("Request").get()));
  nn.def(Fn("predict", {"self", "contents"}, predict).annotate("contents", dict.get()).annotate("return", dict.get()));
  nn.def(Fn("encode_response", {"self", "predictions_info"}, encode_response).annotate("return", dict.get()));
  nn.def(Fn("load_model", {"self"}, kv::no_op).abstract());
  // `predict` calls these four stages in this same order: `parser`, `preprocess`, `forward`,
  // `postprocess`.
  nn.def(stage("parser", dict.get()));
  nn.def(stage("preprocess", dict.get()));
  nn.def(stage("forward", dict.get()));
  nn.def(stage("postprocess", dict.get()));
  nn.create();
}

}  // namespace kestrava
