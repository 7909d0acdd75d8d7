/*
 * Converts Python arguments into C++ doubles, sizes, strings and a fixed `Numbers` buffer that
 * carries a shape. `read_numbers` first tries a numeric NumPy array through `read_array`, which
 * copies native float64 by its strides or casts other numeric dtypes. Anything else is walked as a
 * sequence: flat for a vector, or row by row, each row read again at depth 1. Values past
 * `kCapacity` are dropped while the shape and size keep counting, so callers must check the shape
 * before reading values. Every failure becomes a TypeError or ValueError that names the argument.
 */
#include "convert.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <string>

#include "errors.hpp"

namespace korvex::python {
namespace {

// The message of the pending Python error, which is cleared.
std::string pending_message() {
  // Building `error_already_set` fetches and clears the pending error, so a Python error must
  // already be set when this is called.
  py::error_already_set e;
  return py::str(e.value()).cast<std::string>();
}

// bytes and bytearray are sequences of ints and str is a sequence of strings, so all three are
// refused before the sequence path could read them.
bool is_text(PyObject* obj) { return PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj); }

[[noreturn]] void text_error(const char* name, PyObject* obj) {
  raise_conversion_error(name, std::string("Can't extract `") + Py_TYPE(obj)->tp_name + "` to `Vec`");
}

// Writes past capacity are dropped on purpose: with 20 items, values 0..15 are stored and `size`
// still says 20, so the caller reports the shape instead of overflowing.
void put(Numbers& out, std::size_t i, double v) {
  if (i < Numbers::kCapacity) out.values[i] = v;
}

[[noreturn]] void not_real(const char* name, PyObject* item) {
  raise_conversion_error(name, std::string("must be real number, not ") + Py_TYPE(item)->tp_name);
}

// NumPy's complex scalars and arrays convert to float by dropping the imaginary part.
bool is_complex(PyObject* item) {
  // An int is settled here, before any attribute lookup.
  if (PyComplex_Check(item)) return true;
  if (PyLong_Check(item)) return false;
  // Any object with a `dtype` whose `kind` is "c" counts as complex; a failed lookup just means
  // "not complex".
  auto dtype = py::reinterpret_steal<py::object>(PyObject_GetAttrString(item, "dtype"));
  if (!dtype) {
    PyErr_Clear();
    return false;
  }
  auto kind = py::reinterpret_steal<py::object>(PyObject_GetAttrString(dtype.ptr(), "kind"));
  if (!kind) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "c") == 0;
}

double element(const char* name, PyObject* item) {
  // Fast path for float and its subclasses, which skips the array and dtype checks.
  if (PyFloat_Check(item)) return PyFloat_AS_DOUBLE(item);
  // float() of a one-element array works but is deprecated; it is not a number here.
  if (py::detail::npy_api::get().PyArray_Check_(item) && py::detail::array_proxy(item)->nd > 0) not_real(name, item);
  // Refused because `float()` would keep only the real part.
  if (is_complex(item)) not_real(name, item);
  // Uses `__float__` or `__index__`; since -1.0 is also a valid result, only a set error marks a
  // failure.
  const double v = PyFloat_AsDouble(item);
  if (v == -1.0 && PyErr_Occurred()) raise_conversion_error(name, pending_message());
  return v;
}

// A single number of any numeric type (float, int, NumPy scalar), as opposed to a row.
bool is_scalar(PyObject* item) {
  // NumPy arrays are sequences, so they fail the last test and are treated as rows; NumPy scalars
  // pass through `PyNumber_Check`.
  return PyFloat_Check(item) || PyLong_Check(item) || (PyNumber_Check(item) && !PySequence_Check(item));
}

// NumPy kind codes for float, signed, unsigned and bool; complex ("c") is refused earlier, in
// `read_numbers`.
bool numeric_kind(char kind) { return kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b'; }

// A numeric NumPy array: its shape, and its values when it has one or two axes and fits.
// Returns false for other element types, which are read element by element.
bool read_array(PyObject* obj, Numbers& out) {
  auto* a = py::detail::array_proxy(obj);
  auto* d = py::detail::array_descriptor_proxy(a->descr);
  // Returning false sends other dtypes, such as object arrays, to the sequence path, which reads
  // them element by element.
  if (!numeric_kind(d->kind)) return false;
  // The shape is recorded for every rank, so a 3-D array can still be reported as "[2, 2, 2]".
  out.ndim = a->nd;
  out.size = 1;
  for (int i = 0; i < a->nd; ++i) {
    out.dims[static_cast<std::size_t>(i)] = a->dimensions[i];
    out.size *= static_cast<std::size_t>(a->dimensions[i]);
  }
  // Only the shape is filled for other ranks, empty arrays or arrays too large: a (4, 5) array has
  // size 20 > 16, and its values stay unread.
  if ((a->nd != 1 && a->nd != 2) || out.size > Numbers::kCapacity || out.size == 0) return true;
  const Py_ssize_t rows = a->dimensions[0];
  const Py_ssize_t cols = a->nd == 2 ? a->dimensions[1] : 1;
  // Only native-order float64 is copied in place. Strides are in bytes, so non-contiguous views
  // such as `a[:, ::2]` work; for 1-D data the column stride is 0 and `c` stays 0.
  if (d->type_num == py::detail::npy_api::NPY_DOUBLE_ && (d->byteorder == '=' || d->byteorder == '|')) {
    const Py_ssize_t row_stride = a->strides[0];
    const Py_ssize_t col_stride = a->nd == 2 ? a->strides[1] : 0;
    std::size_t k = 0;
    for (Py_ssize_t r = 0; r < rows; ++r)
      for (Py_ssize_t c = 0; c < cols; ++c)
        std::memcpy(&out.values[k++], a->data + r * row_stride + c * col_stride, sizeof(double));
    return true;
  }
  // Other numeric dtypes, and byte-swapped doubles, become a new C-contiguous float64 array; a
  // null result leaves the Python error set.
  auto cast = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(obj);
  if (!cast) throw py::error_already_set();
  // C order, so the values are row by row, as on the strided path.
  std::memcpy(out.values.data(), cast.data(), out.size * sizeof(double));
  return true;
}

}  // namespace

void raise_conversion_error(const char* name, const std::string& reason) {
  throw py::type_error(std::string("argument '") + name + "': " + reason);
}

void raise_wrong_type(const char* name, py::handle obj, const char* target) {
  raise_conversion_error(name, std::string("'") + Py_TYPE(obj.ptr())->tp_name + "' object cannot be converted to '" +
                                   target + "'");
}

void read_numbers(const char* name, py::handle handle, int depth, Numbers& out) {
  PyObject* obj = handle.ptr();
  // Complex arrays are refused outright rather than reaching the cast, which would drop imaginary
  // parts.
  if (py::detail::npy_api::get().PyArray_Check_(obj)) {
    if (py::detail::array_descriptor_proxy(py::detail::array_proxy(obj)->descr)->kind == 'c')
      raise_conversion_error(name, "complex numbers are not accepted");
    if (read_array(obj, out)) return;
  }
  // Text is checked before `PySequence_Check`, which str would pass.
  if (is_text(obj)) text_error(name, obj);
  if (!PySequence_Check(obj)) raise_wrong_type(name, obj, "Sequence");
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(obj, "not a sequence"));
  if (!seq) raise_conversion_error(name, pending_message());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  // A 1-D shape is set first and stays unless the rows are read below.
  out.ndim = 1;
  out.dims[0] = n;
  out.size = static_cast<std::size_t>(n);
  // A flat sequence given for a matrix is read as a vector, so that its shape can be reported.
  if (depth == 1 || (n > 0 && is_scalar(items[0]))) {
    for (Py_ssize_t i = 0; i < n; ++i) put(out, static_cast<std::size_t>(i), element(name, items[i]));
    return;
  }
  // An empty outer sequence stays shape [0].
  if (n == 0) return;
  Numbers row;
  Py_ssize_t cols = 0;
  std::size_t k = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (is_text(item)) text_error(name, item);
    // After a first row, a later bare number such as the 3 in [[1, 2], 3] is refused here.
    if (is_scalar(item) || !PySequence_Check(item)) raise_wrong_type(name, item, "Sequence");
    // At depth 1 a row is read flat; a 2-D NumPy array as a row comes back with ndim 2 and fails
    // the next check.
    read_numbers(name, item, 1, row);
    if (row.ndim != 1) raise_conversion_error(name, "every row must be a sequence of numbers");
    // The first row sets the width; [[1, 2], [3]] raises "rows of different lengths (2 and 1)".
    if (i == 0) cols = row.dims[0];
    if (row.dims[0] != cols)
      raise_conversion_error(name, "rows of different lengths (" + std::to_string(cols) + " and " +
                                       std::to_string(row.dims[0]) + ")");
    // `k` runs across all rows, and `put` drops whatever exceeds capacity.
    for (std::size_t c = 0; c < row.size && c < Numbers::kCapacity; ++c) put(out, k++, row.values[c]);
  }
  out.ndim = 2;
  out.dims[1] = cols;
  // Three rows of four give dims [3, 4] and size 12.
  out.size = static_cast<std::size_t>(n) * static_cast<std::size_t>(cols);
}

// A single number, under the same rules as one element of a vector: arrays with axes and complex
// values are refused.
double read_double(const char* name, py::handle handle) { return element(name, handle.ptr()); }

std::string read_str(const char* name, py::handle obj) {
  // Only str is accepted; bytes get the wrong-type message.
  if (!PyUnicode_Check(obj.ptr())) raise_wrong_type(name, obj, "PyString");
  Py_ssize_t size = 0;
  // Encoding can fail, for example on lone surrogates; that pending error becomes the TypeError.
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) raise_conversion_error(name, pending_message());
  // The size is passed, so embedded NUL characters are kept, which lets `read_address` detect
  // them.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string read_address(const char* name, py::handle obj) {
  std::string address = read_str(name, obj);
  if (address.find('\0') != std::string::npos)
    throw py::value_error(std::string("korvex: ") + name + " must not contain a NUL character");
  return address;
}

std::size_t read_size(const char* name, py::handle obj) {
  // `__index__` is required, so a float such as 2.0 is refused.
  if (!PyIndex_Check(obj.ptr())) raise_wrong_type(name, obj, "int");
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) raise_conversion_error(name, pending_message());
  // Negative or too-large values raise OverflowError; since -1 is also the failure value, only a
  // set error marks a failure.
  const std::size_t value = PyLong_AsSize_t(index.ptr());
  if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
    const std::string reason = pending_message();
    // Re-raised as OverflowError with the argument name in front of CPython's message.
    PyErr_Format(PyExc_OverflowError, "argument '%s': %s", name, reason.c_str());
    throw py::error_already_set();
  }
  return value;
}

// dims [4, 3] give "[4, 3]"; ndim 0 gives "[]".
std::string shape_text(const Numbers& numbers) {
  std::string out = "[";
  for (int i = 0; i < numbers.ndim; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(numbers.dims[static_cast<std::size_t>(i)]);
  }
  return out + "]";
}

void raise_element_message(const char* name, std::size_t n, const Numbers& numbers) {
  throw py::value_error(std::string("korvex: ") + name + " has " + std::to_string(n) + " elements, got shape " +
                        shape_text(numbers));
}

void raise_shape_message(const char* name, std::size_t rows, std::size_t cols, const Numbers& numbers) {
  throw py::value_error(std::string("korvex: ") + name + " has shape (" + std::to_string(rows) + ", " +
                        std::to_string(cols) + "), got " + shape_text(numbers));
}

void raise_length_message(const char* name, std::size_t expected, std::size_t actual) {
  const std::string message =
      "expected a sequence of length " + std::to_string(expected) + " (got " + std::to_string(actual) + ")";
  // The exception instance is built first so that the note can be attached before it is raised.
  auto exc = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_ValueError, py::str(message).ptr()));
  if (!exc) throw py::error_already_set();
  add_note(exc, std::string("argument '") + name + "' takes " + std::to_string(expected) + " values");
  PyErr_SetObject(PyExc_ValueError, exc.ptr());
  throw py::error_already_set();
}

}  // namespace korvex::python
