/*
 * Lets Python bindings skip pybind11's usual definition path. Calls come in by the vectorcall
 * convention, and `bind_arguments` sorts their positional and keyword values into one slot per
 * `Param`, raising Python-style `TypeError`s. Methods and read-only attributes go straight onto a
 * class as descriptors, and each docstring opens with a text signature ended by "--\n\n".
 * `PyMethodDef` and `PyGetSetDef` records sit in deques that are never freed, because the
 * descriptors keep raw pointers into them. `initialise` and `check_uninitialised` manage an
 * instance's value pointer, and `forbid_instantiation` blocks construction from Python.
 */
#include "binding.hpp"

#include <deque>
#include <string>

#include "korvex/format.hpp"

namespace korvex::python {
namespace {

// Counts the parameters that come before the first keyword-only one. The count assumes no
// positional parameter follows a keyword-only one.
std::size_t positional_count(std::span<const Param> params) {
  std::size_t n = 0;
  while (n < params.size() && !params[n].keyword_only) ++n;
  return n;
}

std::string call_name(const char* name) { return std::string(name) + "()"; }

// For example, with parameters (a, b, *, c) and 4 arguments given, n is 2 and the message reads
// "f() takes at most 2 positional arguments (4 given)".
[[noreturn]] void too_many(const char* name, std::span<const Param> params, Py_ssize_t nargs) {
  const std::size_t n = positional_count(params);
  const char* what = n == params.size() ? " argument" : " positional argument";
  throw py::type_error(call_name(name) + " takes at most " + std::to_string(n) + what + (n == 1 ? " (" : "s (") +
                       std::to_string(nargs) + " given)");
}

// Example: with self, a required x, a y of kind none and a keyword-only flag z with number 1, the
// result is "f($self, x, y=None, *, z=True)\n--\n\n". The "*" is written once, before the first
// keyword-only parameter.
std::string signature_line(const char* name, std::span<const Param> params, bool self) {
  std::string out = std::string(name) + "(";
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (self) {
    separate();
    out += "$self";
  }
  bool keywords = false;
  for (const Param& p : params) {
    if (p.keyword_only && !keywords) {
      separate();
      out += "*";
      keywords = true;
    }
    separate();
    out += p.name;
    if (p.kind == Param::Default::none) out += "=None";
    // A number default shows its given text when there is one, so the signature keeps that
    // spelling; otherwise it shows the formatted number.
    if (p.kind == Param::Default::number) out += "=" + (p.text != nullptr ? p.text : fmt::list_number(p.number));
    if (p.kind == Param::Default::text) out += "=" + fmt::quoted(p.text);
    if (p.kind == Param::Default::flag) out += p.number != 0.0 ? "=True" : "=False";
  }
  return out + ")\n--\n\n";
}

// A method's definition with its docstring: the descriptors point into it for the life of the process.
struct Definition {
  // `def.ml_doc` points at this string's buffer, so the string must stay at this address for as
  // long as `def` is in use.
  std::string doc;
  PyMethodDef def{};
};

std::deque<Definition>& definitions() {
  // `emplace_back` on a deque never moves existing elements, so the `PyMethodDef` addresses
  // already handed to descriptors stay valid as more methods are added.
  static auto* all = new std::deque<Definition>;  // never freed: the classes outlive every destructor
  return *all;
}

std::deque<PyGetSetDef>& getsets() {
  static auto* all = new std::deque<PyGetSetDef>;  // as above
  return *all;
}

// Takes ownership of the new reference. A null descriptor means its creation failed with a Python
// exception already set, and `error_already_set` carries that exception out.
void set_descriptor(py::handle cls, const char* name, PyObject* descr) {
  auto owned = py::reinterpret_steal<py::object>(descr);
  if (!owned || PyObject_SetAttrString(cls.ptr(), name, owned.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

// The caller must hand in `params.size()` slots, all null. The vectorcall convention puts the
// `nargs` positional values first in `args`, then one value per name in `kwnames`. A slot left
// null with a default is for the caller to fill.
void bind_arguments(const char* name, std::span<const Param> params, PyObject** slots, PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames) {
  const std::size_t n = params.size();
  const auto given = static_cast<std::size_t>(nargs);
  // Example: for (a, *, b), two positional values give given = 2, which is not above n, but
  // `params[1]` is keyword-only, so the call is rejected.
  if (given > n || (given > 0 && params[given - 1].keyword_only)) too_many(name, params, nargs);
  for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t i = 0;
    while (i < n && PyUnicode_CompareWithASCIIString(key, params[i].name) != 0) ++i;
    if (i == n)
      throw py::type_error(call_name(name) + " got an unexpected keyword argument '" + py::str(key).cast<std::string>() +
                           "'");
    // A slot already filled, by position or by an earlier keyword, means the same argument was
    // given twice.
    if (slots[i] != nullptr)
      throw py::type_error(call_name(name) + " got multiple values for argument '" + params[i].name + "'");
    slots[i] = args[nargs + k];
  }
  // The error reports the position counting from 1: a missing third parameter shows "(pos 3)".
  for (std::size_t i = 0; i < n; ++i)
    if (slots[i] == nullptr && params[i].kind == Param::Default::required)
      throw py::type_error(call_name(name) + " missing required argument '" + params[i].name + "' (pos " +
                           std::to_string(i + 1) + ")");
}

void add_methods(py::handle cls, std::span<const Method> methods) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (const Method& m : methods) {
    Definition& d = definitions().emplace_back();
    d.doc = signature_line(m.name, m.params, true) + m.doc;
    // The function is cast through `void (*)()` to `PyCFunction`. The `METH_FASTCALL |
    // METH_KEYWORDS` flag tells CPython to call it with the fastcall-with-keywords signature.
    d.def = {m.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m.function)),
             METH_FASTCALL | METH_KEYWORDS, d.doc.c_str()};
    set_descriptor(cls, m.name, PyDescr_NewMethod(type, &d.def));
  }
}

void add_attributes(py::handle cls, std::span<const Attribute> attributes) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (const Attribute& a : attributes) {
    // No setter is given, so the attribute is read-only from Python.
    PyGetSetDef& def = getsets().emplace_back(PyGetSetDef{a.name, a.function, nullptr, a.doc, nullptr});
    set_descriptor(cls, a.name, PyDescr_NewGetSet(type, &def));
  }
}

std::string class_doc(const char* name, std::span<const Param> params, const char* doc) {
  return signature_line(name, params, false) + doc;
}

void check_uninitialised(PyObject* self) {
  // A value pointer that is already set means `__init__` has already run on this instance, so a
  // second call is refused.
  if (reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder().value_ptr() != nullptr)
    throw py::type_error(std::string(Py_TYPE(self)->tp_name) + " object is already initialised");
}

void initialise(PyObject* self, void* value) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  py::detail::type_info* type = py::detail::get_type_info(Py_TYPE(self));
  inst->get_value_and_holder(type).value_ptr() = value;
  // No existing holder is passed, so pybind11 builds the instance's holder around the value
  // pointer stored just above.
  type->init_instance(inst, nullptr);
}

void forbid_instantiation(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_new = nullptr;
  // Clearing `tp_new` and setting the flag make a call to the class from Python fail.
  // `PyType_Modified` is needed after a type's slots are changed directly, so that CPython's
  // cached type lookups are not left stale.
  type->tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Modified(type);
}

}  // namespace korvex::python
