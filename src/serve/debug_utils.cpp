// kestrava.serve.debug_utils: builds a form mapping from local ".npy" files and plain fields,
// so a request can run through a service object in process. Paths are text, bytes or path
// objects (taken by os.fspath); a bytes path qualifies when its last bytes are b".npy".
#include "modules.hpp"

namespace kestrava {

using kv::Call;
using kv::Fn;
using kv::Ref;

namespace {

// One path where the list of paths belongs would be iterated character by character (or byte by
// byte) and quietly give no file at all: refuse it, naming the parameter.
void refuse_single_path(const Call& c, PyObject* paths, const char* parameter) {
  bool single_path = PyUnicode_Check(paths) || PyBytes_Check(paths);
  if (!single_path) {
    int is_path_like = PyObject_IsInstance(paths, c.global("os").attr("PathLike").get());
    if (is_path_like < 0) throw kv::PyError{};
    single_path = is_path_like;
  }
  if (single_path) {
    PyErr_Format(PyExc_TypeError, "%s must be a list of paths, not a single path (%s)", parameter,
                 Py_TYPE(paths)->tp_name);
    throw kv::PyError{};
  }
}

// The file entries for the paths that qualify; every file opened is also put on `opened`.
Ref upload_entries(const Call& c, PyObject* file_path_list, PyObject* file_keyword, PyObject* opened) {
  Ref entries = kv::new_list();
  Ref text_suffix = kv::text(".npy");
  Ref bytes_suffix = Ref::steal(PyBytes_FromString(".npy"));
  Ref paths = Ref::steal(PyObject_GetIter(file_path_list));
  while (PyObject* raw = PyIter_Next(paths.get())) {
    // A path object stands for its os.fspath(); an entry of any other type is refused there.
    Ref path = Ref::steal(PyOS_FSPath(Ref::steal(raw).get()));
    bool is_bytes = PyBytes_Check(path.get());
    PyObject* suffix = is_bytes ? bytes_suffix.get() : text_suffix.get();
    if (!kv::truth(kv::call_method(path.get(), "endswith", {suffix}).get())) continue;
    Ref os = c.global("os");
    Ref filename = kv::call(os.attr("path").attr("basename").get(), {path.get()});
    // An upload's name is text, as a real one's is.
    if (is_bytes) filename = kv::call(os.attr("fsdecode").get(), {filename.get()});
    Ref upload_file = c.global("UploadFile");
    Ref file = kv::call(c.global("open").get(), {path.get(), kv::text("rb").get()});
    kv::list_append(opened, file.get());
    Ref headers = kv::new_dict();
    kv::set_item(headers.get(), "content_type", kv::text("application/octet-stream").get());
    Ref upload = kv::call(upload_file.get(), {},
                          {{"filename", filename.get()}, {"file", file.get()}, {"headers", headers.get()}});
    kv::list_append(entries.get(), kv::tuple({file_keyword, upload.get()}).get());
  }
  if (PyErr_Occurred()) throw kv::PyError{};
  return entries;
}

// def file_request(file_path_list, file_keyword)
Ref file_request(Call& c) {
  PyObject *file_path_list = c[0], *file_keyword = c[1];
  refuse_single_path(c, file_path_list, "file_path_list");
  Ref opened = kv::new_list();
  // The entries reach the caller only once every path has been taken; when one fails, nobody
  // could reach the files opened so far, so they are closed here.
  return kv::try_except(
      PyExc_BaseException, [&] { return upload_entries(c, file_path_list, file_keyword, opened.get()); },
      [&](kv::Caught& failure) -> Ref {
        kv::close_all(opened.get());
        failure.reraise();
      });
}

// The files of the uploads in the first `count` entries of a list of file entries.
Ref files_of_entries(PyObject* entries, Py_ssize_t count) {
  Ref files = kv::new_list();
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref entry = Ref::steal(PySequence_GetItem(entries, i));
    Ref upload = kv::unpack(entry.get(), 2)[1];
    if (Ref file = kv::optional_attr(upload.get(), "file")) kv::list_append(files.get(), file.get());
  }
  return files;
}

// def get_debug_input(file_list: list, params: dict, file_keyword: str)
Ref get_debug_input(Call& c) {
  PyObject *file_list = c[0], *params = c[1], *file_keyword = c[2];
  refuse_single_path(c, file_list, "file_list");
  Ref items = kv::call(c.global("file_request").get(), {file_list, file_keyword});
  // Should the form not be made, the files just opened would reach nobody: they are closed.
  Py_ssize_t file_entries = PyList_Check(items.get()) ? PyList_GET_SIZE(items.get()) : 0;
  return kv::try_except(
      PyExc_BaseException,
      [&] {
        Ref fields = Ref::steal(PyObject_GetIter(kv::call_method(params, "items").get()));
        while (PyObject* raw = PyIter_Next(fields.get())) {
          Ref field = Ref::steal(raw);
          std::vector<Ref> kv_pair = kv::unpack(field.get(), 2);
          kv::call_method(items.get(), "append", {kv::tuple({kv_pair[0].get(), kv_pair[1].get()}).get()});
        }
        if (PyErr_Occurred()) throw kv::PyError{};
        return kv::call(c.global("FormData").get(), {items.get()});
      },
      [&](kv::Caught& failure) -> Ref {
        kv::close_all(files_of_entries(items.get(), file_entries).get());
        failure.reraise();
      });
}

}  // namespace

void debug_utils_body(const kv::Namespace& ns) {
  ns.import("os");
  ns.import_from("starlette.datastructures", {"UploadFile", "FormData"});

  kv::def(ns, Fn("file_request", {"file_path_list", "file_keyword"}, file_request));
  kv::def(ns, Fn("get_debug_input", {"file_list", "params", "file_keyword"}, get_debug_input)
                  .annotate("file_list", ns.get("list").get())
                  .annotate("params", ns.get("dict").get())
                  .annotate("file_keyword", ns.get("str").get()));
}

}  // namespace kestrava
