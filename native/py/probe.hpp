// Recognisers of the inputs the C++ kernels take, and the one way an entry
// point chooses between a kernel and the literal numpy rendering.
//
// A probe looks at exact built-in objects and exact ndarrays only (their
// type, dtype, shape, strides and flags; never a user's __getattr__,
// __getitem__, __len__ or __bool__), never raises and leaves no error set.
// It returns a plan or nothing; `dispatch` then runs the kernel on the plan,
// or else the literal rendering from its first step, so that every step a
// caller can observe happens once and in the described order.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/elem.hpp"
#include "core/strided.hpp"
#include "py/numpy_refs.hpp"

#ifdef VELMORA_PATH_COUNTS
#include <map>
#include <string>
#include <utility>
#endif

namespace velmora {
namespace probe {

namespace py = pybind11;
using core::Elem;
using core::idx;

// ---- path counts (test builds) ---------------------------------------------
//
// Built with VELMORA_PATH_COUNTS, every dispatch site counts which way it went;
// the modules expose the counts as __path_counts__() (tests only).

#ifdef VELMORA_PATH_COUNTS
inline std::map<std::string, std::pair<long, long>> &path_counts() {
    static auto *counts = new std::map<std::string, std::pair<long, long>>();
    return *counts;  // touched with the GIL held only
}
inline void count_path(const char *site, bool fast) {
    auto &c = path_counts()[site];
    (fast ? c.first : c.second) += 1;
}
#else
inline void count_path(const char *, bool) {}
#endif

// Binds __path_counts__() in a module built with path counts: the counts
// since the last call, {site: (fast, literal)}, reset by the call.
inline void register_path_counts(py::module_ &m) {
#ifdef VELMORA_PATH_COUNTS
    m.def("__path_counts__", [] {
        py::dict out;
        for (const auto &kv : path_counts()) out[py::str(kv.first)] = py::make_tuple(kv.second.first, kv.second.second);
        path_counts().clear();
        return out;
    });
#else
    (void)m;
#endif
}

// The kernel on the plan when there is one, else the literal rendering.
template <class Plan, class Kernel, class Literal>
auto dispatch(const char *site, std::optional<Plan> &&plan, Kernel &&kernel, Literal &&literal) {
    count_path(site, plan.has_value());
    return plan ? kernel(*plan) : literal();
}

// ---- ndarrays ----------------------------------------------------------------

// Element type of a dtype the kernels read directly (native byte order).
inline bool elem_of(const py::dtype &dt, Elem &e) {
    const char bo = dt.byteorder();
    if (bo != '=' && bo != '|') return false;
    const py::ssize_t size = dt.itemsize();
    switch (dt.kind()) {
    case 'b': e = Elem::b1; return size == 1;
    case 'i':
        if (size == 1) e = Elem::i8;
        else if (size == 2) e = Elem::i16;
        else if (size == 4) e = Elem::i32;
        else if (size == 8) e = Elem::i64;
        else return false;
        return true;
    case 'u':
        if (size == 1) e = Elem::u8;
        else if (size == 2) e = Elem::u16;
        else if (size == 4) e = Elem::u32;
        else if (size == 8) e = Elem::u64;
        else return false;
        return true;
    case 'f':
        if (size == 4) e = Elem::f32;
        else if (size == 8) e = Elem::f64;
        else return false;  // float16 and long double: numpy does these
        return true;
    default: return false;
    }
}

// An exact ndarray of native float64 with `ndim` axes.
inline bool is_f64_array(py::handle obj, py::ssize_t ndim) {
    if (!numpy_refs::is_ndarray(obj.ptr())) return false;
    py::array arr = py::reinterpret_borrow<py::array>(obj);
    return arr.ndim() == ndim && arr.dtype().equal(py::dtype::of<double>());
}

// An exact, aligned ndarray of native byte order and one of the element
// types the sweeps read, described for the kernels.
struct ArrayRef {
    py::object ref;  // keeps the array alive while the GIL is released
    char *data = nullptr;
    int ndim = 0;
    std::vector<idx> shape, strides;
    Elem elem = Elem::f64;
    bool writeable = false;

    idx size() const { return core::element_count(ndim, shape.data()); }
    idx itemsize() const { return static_cast<idx>(core::elem_size(elem)); }
    bool c_contiguous() const {
        return core::is_c_contiguous(ndim, shape.data(), strides.data(), itemsize());
    }
    bool distinct() const {
        return core::has_distinct_elements(ndim, shape.data(), strides.data(), itemsize());
    }
    core::ByteRange range() const {
        return core::byte_range(data, ndim, shape.data(), strides.data(), itemsize());
    }
};

// float64, then the integer types, then bool (equivalent dtypes: numpy's
// PyArray_EquivTypes through py::dtype::equal).
inline bool inspect(PyObject *obj, ArrayRef &out) {
    if (!numpy_refs::is_ndarray(obj)) return false;
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if ((a.flags() & numpy_refs::kArrayAligned) == 0) return false;
    static const Elem order[] = {Elem::f64, Elem::i64, Elem::i32, Elem::i16, Elem::i8,
                                 Elem::u64, Elem::u32, Elem::u16, Elem::u8,  Elem::b1};
    const py::dtype dts[] = {py::dtype::of<double>(),        py::dtype::of<std::int64_t>(),
                             py::dtype::of<std::int32_t>(),  py::dtype::of<std::int16_t>(),
                             py::dtype::of<std::int8_t>(),   py::dtype::of<std::uint64_t>(),
                             py::dtype::of<std::uint32_t>(), py::dtype::of<std::uint16_t>(),
                             py::dtype::of<std::uint8_t>(),  py::dtype::of<bool>()};
    py::dtype own = a.dtype();
    bool found = false;
    for (std::size_t c = 0; c < sizeof(order) / sizeof(order[0]); ++c) {
        if (own.equal(dts[c])) {
            out.elem = order[c];
            found = true;
            break;
        }
    }
    if (!found) return false;
    out.ref = a;
    out.data = static_cast<char *>(const_cast<void *>(a.data()));
    out.ndim = static_cast<int>(a.ndim());
    out.shape.assign(a.shape(), a.shape() + a.ndim());
    out.strides.assign(a.strides(), a.strides() + a.ndim());
    out.writeable = a.writeable();
    return true;
}

// ---- attributes ----------------------------------------------------------------

// The class-level entry `name` of `tp` (its MRO's dicts), borrowed, or
// nullptr; no error set.
inline PyObject *class_entry(PyTypeObject *tp, PyObject *name) {
    PyObject *mro = tp->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return Py_None;  // be conservative
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *t = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        PyObject *d = PyType_GetDict(t);
        py::object keep = py::reinterpret_steal<py::object>(d);
#else
        PyObject *d = t->tp_dict;
#endif
        if (d == nullptr) continue;
        PyObject *v = PyDict_GetItemWithError(d, name);
        if (v == nullptr && PyErr_Occurred()) {
            PyErr_Clear();
            return Py_None;
        }
        if (v != nullptr) return v;
    }
    return nullptr;
}

// obj.<name> when the read can run no code of the caller's: the type's
// attribute access is the generic one, no class of the MRO defines the name
// (no descriptor, no class attribute) and the instance dict holds it.  An
// empty object otherwise (nothing read, no error set): the caller's literal
// steps then make the read themselves.
inline py::object plain_attribute(PyObject *obj, const char *name) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_dictoffset == 0) return {};
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_FromString(name));
    if (!key) {
        PyErr_Clear();
        return {};
    }
    if (class_entry(tp, key.ptr()) != nullptr) return {};
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(obj, nullptr));
    if (!dict || !PyDict_CheckExact(dict.ptr())) {
        PyErr_Clear();
        return {};
    }
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (v == nullptr) {
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_borrow<py::object>(v);
}

// ---- integers ----------------------------------------------------------------

// An exact Python int, or a numpy integer (not bool), as a long long; false
// (no error set) for anything else or one out of range.
inline bool plain_integer(PyObject *f, long long &out) {
    PyObject *num = nullptr;
    if (PyLong_CheckExact(f)) {
        num = f;
        Py_INCREF(num);
    } else if (PyType_IsSubtype(Py_TYPE(f), numpy_refs::get().integer)) {
        num = PyNumber_Index(f);
        if (num == nullptr) {
            PyErr_Clear();
            return false;
        }
    } else {
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
    Py_DECREF(num);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

}  // namespace probe
}  // namespace velmora
