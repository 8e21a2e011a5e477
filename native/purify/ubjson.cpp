// _ubjson_loads: an XGBoost model saved as Universal Binary JSON (its "ubj"
// raw format) decoded into the Python objects that json.loads gives for the
// same model saved as JSON: dicts, lists, int, float, str, bool and None.
//
// The model's numbers are stored in binary, so decoding costs a fraction of
// parsing the JSON text; a float32 value decodes to the float that holds it
// exactly (the JSON text gives the float nearest its shortest decimal, which
// rounds back to the same float32).  The arrays under the keys in `skip`
// (lists of every tree node that nothing reads) are passed over without
// building them.  Anything the decoder does not take -- a malformed or
// truncated document, a high-precision number, a typed container of
// containers, nesting deeper than kMaxDepth -- is a ValueError; the caller
// then reads the JSON text instead.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "purify/module.hpp"
#include "py/pyfunc.hpp"

namespace velmora {
namespace purify {

namespace {

constexpr int kMaxDepth = 128;

[[noreturn]] void malformed(const char *what) {
    throw py::value_error(std::string("_ubjson_loads: ") + what);
}

py::object own(PyObject *o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

class Reader {
public:
    Reader(const unsigned char *p, std::size_t n, std::vector<std::string> skip)
        : p_(p), end_(p + n), skip_(std::move(skip)) {}

    py::object document() {
        py::object v = value(next_marker(), 0);
        while (p_ < end_ && *p_ == 'N') ++p_;
        if (p_ != end_) malformed("data after the document");
        return v;
    }

private:
    const unsigned char *p_, *end_;
    std::vector<std::string> skip_;

    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    const unsigned char *take(std::size_t n) {
        if (n > left()) malformed("truncated document");
        const unsigned char *at = p_;
        p_ += n;
        return at;
    }

    unsigned char byte() { return *take(1); }

    // The next marker, past no-op markers.
    unsigned char next_marker() {
        unsigned char m = byte();
        while (m == 'N') m = byte();
        return m;
    }

    // Big-endian integers and floats.
    template <class U>
    static U big_endian(const unsigned char *b) {
        U u = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) u = static_cast<U>((u << 8) | b[i]);
        return u;
    }

    static std::size_t width(unsigned char m) {
        switch (m) {
            case 'i': case 'U': case 'C': return 1;
            case 'I': return 2;
            case 'l': case 'd': return 4;
            case 'L': case 'D': return 8;
            case 'Z': case 'T': case 'F': return 0;
            default: return SIZE_MAX;  // no fixed width
        }
    }

    bool integer(unsigned char m, long long &out) {
        switch (m) {
            case 'i': out = static_cast<std::int8_t>(byte()); return true;
            case 'U': out = byte(); return true;
            case 'I': out = static_cast<std::int16_t>(big_endian<std::uint16_t>(take(2))); return true;
            case 'l': out = static_cast<std::int32_t>(big_endian<std::uint32_t>(take(4))); return true;
            case 'L': out = static_cast<std::int64_t>(big_endian<std::uint64_t>(take(8))); return true;
            default: return false;
        }
    }

    // A length or count: an integer value, not negative.
    std::size_t length() {
        long long n = 0;
        if (!integer(next_marker(), n)) malformed("a length is not an integer");
        if (n < 0) malformed("negative length");
        return static_cast<std::size_t>(n);
    }

    py::object text(std::size_t n) {
        const char *s = reinterpret_cast<const char *>(take(n));
        PyObject *o = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "strict");
        if (o == nullptr) {
            PyErr_Clear();
            malformed("a string is not UTF-8");
        }
        return py::reinterpret_steal<py::object>(o);
    }

    py::object value(unsigned char m, int depth) {
        long long i = 0;
        if (integer(m, i)) return own(PyLong_FromLongLong(i));
        switch (m) {
            case 'Z': return py::none();
            case 'T': return py::bool_(true);
            case 'F': return py::bool_(false);
            case 'd': {
                const std::uint32_t u = big_endian<std::uint32_t>(take(4));
                float f;
                std::memcpy(&f, &u, sizeof f);
                return py::float_(static_cast<double>(f));
            }
            case 'D': {
                const std::uint64_t u = big_endian<std::uint64_t>(take(8));
                double d;
                std::memcpy(&d, &u, sizeof d);
                return py::float_(d);
            }
            case 'C': return text(1);
            case 'S': return text(length());
            case '[': return array(depth + 1, true);
            case '{': return object(depth + 1);
            case 'H': malformed("high-precision numbers are not read");
            default: malformed("unknown marker");
        }
    }

    // The header of an optimized container: its element type (0 for none)
    // and count (SIZE_MAX for none: the container runs to its end marker).
    void header(unsigned char &type, std::size_t &count) {
        type = 0;
        count = SIZE_MAX;
        if (p_ < end_ && *p_ == '$') {
            ++p_;
            type = byte();
            if (width(type) == SIZE_MAX && type != 'S') malformed("typed container of containers");
            if (width(type) == 0) malformed("typed container of values without payload");
            if (left() == 0 || *p_ != '#') malformed("a typed container without a count");
        }
        if (p_ < end_ && *p_ == '#') {
            ++p_;
            count = length();
            // Every element takes at least one byte, unless typed without payload.
            const std::size_t w = type == 0 || type == 'S' ? 1 : width(type);
            if (count > left() / w) malformed("truncated document");
        }
    }

    // An array's elements (after '['); `keep` false passes over them.
    py::object array(int depth, bool keep) {
        if (depth > kMaxDepth) malformed("nesting too deep");
        unsigned char type;
        std::size_t count;
        header(type, count);
        if (count != SIZE_MAX) {
            if (!keep) {
                if (type != 0 && type != 'S') {
                    take(count * width(type));
                    return py::none();
                }
                for (std::size_t k = 0; k < count; ++k) value(type != 0 ? type : next_marker(), depth);
                return py::none();
            }
            py::list out(static_cast<py::ssize_t>(count));
            for (std::size_t k = 0; k < count; ++k) {
                py::object v = value(type != 0 ? type : next_marker(), depth);
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), v.release().ptr());
            }
            return std::move(out);
        }
        py::list out;
        for (unsigned char m = next_marker(); m != ']'; m = next_marker()) {
            py::object v = value(m, depth);
            if (keep) out.append(v);
        }
        return keep ? py::object(std::move(out)) : py::object(py::none());
    }

    bool skipped(const unsigned char *key, std::size_t n) const {
        for (const std::string &s : skip_)
            if (s.size() == n && std::memcmp(s.data(), key, n) == 0) return true;
        return false;
    }

    py::object object(int depth) {
        if (depth > kMaxDepth) malformed("nesting too deep");
        unsigned char type;
        std::size_t count;
        header(type, count);
        py::dict out;
        auto member = [&](unsigned char first) {
            // A key is a length and its bytes (no 'S' marker).
            long long n = 0;
            if (!integer(first, n) || n < 0) malformed("a key is not a string");
            const unsigned char *key = take(static_cast<std::size_t>(n));
            const std::size_t kn = static_cast<std::size_t>(n);
            const unsigned char m = type != 0 ? type : next_marker();
            if (m == '[' && skipped(key, kn)) {
                array(depth + 1, false);
                return;
            }
            py::object k = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(key), static_cast<Py_ssize_t>(kn),
                                     "strict"));
            if (!k) {
                PyErr_Clear();
                malformed("a key is not UTF-8");
            }
            py::object v = value(m, depth);
            if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
        };
        if (count != SIZE_MAX) {
            for (std::size_t k = 0; k < count; ++k) member(next_marker());
            return std::move(out);
        }
        for (unsigned char m = next_marker(); m != '}'; m = next_marker()) member(m);
        return std::move(out);
    }
};

}  // namespace

PyObject *ubjson_loads_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    std::array<PyObject *, 2> a;
    if (!pyfunc::bind_args<2>("_ubjson_loads", {"data", "skip"}, 1, args, nargs, kwnames, a))
        return nullptr;
    return pyfunc::guarded([&]() -> py::object {
        if (!PyBytes_Check(a[0])) throw py::type_error("_ubjson_loads: data must be bytes");
        std::vector<std::string> skip;
        if (a[1] != nullptr && a[1] != Py_None)
            for (py::handle k : py::reinterpret_borrow<py::object>(a[1])) skip.push_back(k.cast<std::string>());
        const auto *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(a[0]));
        Reader r(p, static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])), std::move(skip));
        return r.document();
    });
}

}  // namespace purify
}  // namespace velmora
