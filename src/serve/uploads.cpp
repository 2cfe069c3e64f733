// Gathering an upload costs about one copy of its bytes: a binary file of the standard types
// is read in one call, anything else is iterated into one growing buffer.
#include "serve/uploads.hpp"

#include <cstring>
#include <memory>
#include <utility>

namespace kestrava {

using kv::Ref;

namespace {

// The file types whose read() agrees with iterating them, looked up on first use and kept for
// the process. No C++ static guards them: the import runs Python code, which may release the
// GIL to another thread that comes here too and would then wait on the guard with the GIL
// held. Each such thread looks them up itself and the first to finish is kept.
struct FileTypes {
  Ref bytes_io;
  Ref buffered_reader;
  Ref buffered_random;
  Ref file_io;
};
const FileTypes* known_file_types = nullptr;
PyObject* spooled_file_type = nullptr;  // known once tempfile has been imported by someone

const FileTypes& file_types() {
  if (known_file_types) return *known_file_types;
  Ref io = Ref::steal(PyImport_ImportModule("io"));
  auto types = std::make_unique<const FileTypes>(
      FileTypes{io.attr("BytesIO"), io.attr("BufferedReader"), io.attr("BufferedRandom"), io.attr("FileIO")});
  if (!known_file_types) known_file_types = types.release();
  return *known_file_types;
}

PyObject* spooled_type() {
  if (!spooled_file_type) {
    Ref tempfile = Ref::steal_or_null(PyImport_GetModule(kv::name("tempfile")));
    if (!tempfile && PyErr_Occurred()) throw kv::PyError{};
    Ref spooled = tempfile ? tempfile.attr("SpooledTemporaryFile") : Ref();
    if (!spooled_file_type) spooled_file_type = spooled.release();
  }
  return spooled_file_type;
}

bool is_type(PyObject* obj, PyObject* type) { return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type; }

// An open in-memory or buffered binary file whose lines are its bytes: read() gives the
// same bytes as iterating it. Closed files go the iterating way, for its exact error.
bool reads_like_iterating(PyObject* file) {
  const FileTypes& types = file_types();
  if (is_type(file, types.bytes_io.get())) return !kv::truth(Ref::borrow(file).attr("closed").get());
  if (!is_type(file, types.buffered_reader.get()) && !is_type(file, types.buffered_random.get())) return false;
  if (kv::truth(Ref::borrow(file).attr("closed").get())) return false;
  // Over a raw stream of another kind, readall() need not agree with reading lines.
  return is_type(Ref::borrow(file).attr("raw").get(), types.file_io.get());
}

// SpooledTemporaryFile (what the web framework's uploads hold) iterates its inner file.
Ref inner_spooled_file(PyObject* file) {
  PyObject* spooled = spooled_type();
  if (!spooled || !is_type(file, spooled)) return Ref();
  return Ref::borrow(file).attr("_file");
}

Ref read_rest(PyObject* file) {
  // The type's own read(): an instance attribute named "read" plays no part in iterating.
  Ref read = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(file))).attr("read");
  Ref data = kv::call(read.get(), {file});
  // A non-blocking file with nothing to read answers None; iterating it yields nothing.
  if (data.get() == Py_None) return Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
  return data;
}

// One bytes object grown by doubling, cut to its exact size at the end. A chunk whose type
// takes part in `+` itself (a __radd__, an array type) is added as `content += chunk` would,
// and so is everything after it.
class ByteGatherer {
 public:
  void append(PyObject* chunk) {
    if (added_) {
      added_ = Ref::steal(PyNumber_InPlaceAdd(added_.get(), chunk));
      return;
    }
    PyNumberMethods* number = Py_TYPE(chunk)->tp_as_number;
    if (number && number->nb_add) {
      added_ = Ref::steal(PyNumber_InPlaceAdd(finish().get(), chunk));
      return;
    }
    if (!buffer_ && !single_ && PyBytes_CheckExact(chunk)) {
      single_ = Ref::borrow(chunk);  // a lone bytes chunk is kept as it is
      return;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(chunk, &view, PyBUF_SIMPLE) != 0) {
      PyErr_Format(PyExc_TypeError, "can't concat %.100s to bytes", Py_TYPE(chunk)->tp_name);
      throw kv::PyError{};
    }
    struct Release {
      Py_buffer* v;
      ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (single_) {
      Ref first = std::move(single_);
      single_ = Ref();
      write(PyBytes_AS_STRING(first.get()), PyBytes_GET_SIZE(first.get()));
    }
    write(static_cast<const char*>(view.buf), view.len);
  }

  Ref finish() {
    if (added_) return std::move(added_);
    if (single_) return std::move(single_);
    if (!buffer_) return Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    PyObject* raw = buffer_.release();
    Py_ssize_t size = std::exchange(size_, 0);
    if (_PyBytes_Resize(&raw, size) < 0) throw kv::PyError{};
    return Ref::steal(raw);
  }

 private:
  void write(const char* data, Py_ssize_t n) {
    if (n == 0) return;
    if (n > PY_SSIZE_T_MAX - size_) {
      PyErr_NoMemory();
      throw kv::PyError{};
    }
    Py_ssize_t capacity = buffer_ ? PyBytes_GET_SIZE(buffer_.get()) : 0;
    if (size_ + n > capacity) {
      Py_ssize_t grown = capacity > PY_SSIZE_T_MAX / 2 ? PY_SSIZE_T_MAX : capacity * 2;
      Py_ssize_t wanted = size_ + n > grown ? size_ + n : grown;
      if (wanted < 4096) wanted = 4096;
      if (!buffer_) {
        buffer_ = Ref::steal(PyBytes_FromStringAndSize(nullptr, wanted));
      } else {
        PyObject* raw = buffer_.release();
        if (_PyBytes_Resize(&raw, wanted) < 0) throw kv::PyError{};
        buffer_ = Ref::steal(raw);
      }
    }
    std::memcpy(PyBytes_AS_STRING(buffer_.get()) + size_, data, static_cast<size_t>(n));
    size_ += n;
  }

  Ref added_;
  Ref single_;
  Ref buffer_;
  Py_ssize_t size_ = 0;
};

}  // namespace

Ref read_whole(PyObject* file) {
  if (reads_like_iterating(file)) return read_rest(file);
  Ref inner = inner_spooled_file(file);
  if (inner && reads_like_iterating(inner.get())) return read_rest(inner.get());

  ByteGatherer gathered;
  Ref it = Ref::steal(PyObject_GetIter(file));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref chunk = Ref::steal(raw);
    gathered.append(chunk.get());
  }
  if (PyErr_Occurred()) throw kv::PyError{};
  return gathered.finish();
}

}  // namespace kestrava
