// Small helpers for defining module functions and class methods as plain
// CPython builtins (METH_FASTCALL | METH_KEYWORDS), so that they carry a real
// text signature, no docstring unless asked for, pickle by qualified name and
// report argument errors exactly like Python functions do.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "py/forkreset.hpp"

namespace velmora {
namespace pyfunc {

namespace py = pybind11;

// Binds positional and keyword arguments of a call to `N` named parameters.
// `nreq` leading parameters are required; the others keep `out[i] == nullptr`
// when not given, so the caller supplies their defaults.  `fname` is used in
// the error messages (CPython style: "f() missing 1 required positional
// argument: 'x'").  Returns false with a TypeError set on failure.  The
// returned pointers are borrowed from the call.
template <std::size_t N>
bool bind_args(const char *fname, const std::array<const char *, N> &names,
               std::size_t nreq, PyObject *const *args, Py_ssize_t nargsf,
               PyObject *kwnames, std::array<PyObject *, N> &out) {
    out.fill(nullptr);
    const Py_ssize_t nargs = nargsf;  // METH_FASTCALL passes the plain count
    // The interpreter's order: positional arguments fill the parameters, then
    // each keyword is placed (an unknown name or a filled parameter is the
    // error), then surplus positional arguments, then missing ones.
    const std::size_t npos = std::min(static_cast<std::size_t>(nargs), N);
    for (std::size_t i = 0; i < npos; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            const char *kname = PyUnicode_AsUTF8(key);
            if (kname == nullptr) return false;
            std::size_t slot = N;
            for (std::size_t j = 0; j < N; ++j) {
                if (std::strcmp(kname, names[j]) == 0) {
                    slot = j;
                    break;
                }
            }
            if (slot == N) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'",
                             fname, kname);
                return false;
            }
            if (out[slot] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             fname, kname);
                return false;
            }
            out[slot] = args[nargs + k];
        }
    }
    if (static_cast<std::size_t>(nargs) > N) {
        if (N == nreq) {
            PyErr_Format(PyExc_TypeError,
                         "%s() takes %zu positional argument%s but %zd %s given",
                         fname, N, N == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %zu to %zu positional arguments but %zd %s given",
                         fname, nreq, N, nargs, nargs == 1 ? "was" : "were");
        }
        return false;
    }
    // The interpreter's list: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    std::size_t missing = 0;
    for (std::size_t j = 0; j < nreq; ++j)
        if (out[j] == nullptr) ++missing;
    std::string list;
    std::size_t listed = 0;
    for (std::size_t j = 0; j < nreq; ++j) {
        if (out[j] == nullptr) {
            if (listed > 0) list += missing > 2 ? ", " : " ";
            if (listed > 0 && listed + 1 == missing) list += "and ";
            list += "'";
            list += names[j];
            list += "'";
            ++listed;
        }
    }
    if (missing > 0) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
                     fname, missing, missing == 1 ? "" : "s", list.c_str());
        return false;
    }
    return true;
}

// Binds the arguments of a tp_call/tp_new style call (tuple and dict) with
// the CPython-style errors of bind_args.
template <std::size_t N>
bool bind_tuple_args(const char *fname, const std::array<const char *, N> &names,
                     std::size_t nreq, PyObject *args, PyObject *kwargs,
                     std::array<PyObject *, N> &out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject *> stack(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        stack[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    py::object kwnames;
    if (nkw > 0) {
        kwnames = py::reinterpret_steal<py::object>(PyTuple_New(nkw));
        if (!kwnames) return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.ptr(), k, key);
            stack[static_cast<std::size_t>(nargs + k)] = value;
            ++k;
        }
    }
    return bind_args<N>(fname, names, nreq, stack.data(), nargs,
                        nkw > 0 ? kwnames.ptr() : nullptr, out);
}

// A C function as the untyped pointer of a PyMethodDef or a type slot.
template <class F>
PyCFunction as_cfunction(F *f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

template <class F>
void *slot_fn(F *f) {
    return reinterpret_cast<void *>(reinterpret_cast<void (*)(void)>(f));
}

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

// Daemon threads and interpreter shutdown.  A thread that takes the GIL back
// while the interpreter finalizes is ended by the interpreter (pthread_exit,
// which unwinds the thread's frames).  Unwound through our frames, their
// destructors would drop references without the GIL while the main thread
// tears the interpreter down (a crash), and a frame that cannot pass the
// unwind on aborts the process.  So:
//  * a thread that would take the GIL back inside one of our calls after
//    finalization started waits for the process to exit instead, holding
//    nothing (restore_thread below; Python 3.14 treats every such thread so);
//  * before finalization starts (at exit, see exit_hook), threads inside our
//    calls are asked to leave them: a SystemExit is raised in each at its next
//    Python step, which unwinds our frames the ordinary way, with the GIL,
//    and ends the daemon thread quietly.
[[noreturn]] inline void park_forever() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

inline void park_if_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    if (finalizing) park_forever();
}

// Functions that catch the forced unwind of pthread_exit: its exception has
// no object, and the undefined-behaviour sanitizer takes the handler's
// reference to it for a reference bound to null.
#define VELMORA_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))

// PyEval_RestoreThread, parking the thread where the interpreter would end it
// (finalization may start while the thread waits for the GIL).
VELMORA_CATCHES_FORCED_UNWIND inline void restore_thread(PyThreadState *state) noexcept {
    park_if_finalizing();
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // The unwind of pthread_exit: a foreign exception without an object
        // (binding a reference to it is undefined), which may pass a handler
        // that never returns.  PyEval_RestoreThread throws nothing else.
        park_forever();
    }
}

// The threads inside calls of this module: how deep, and whether the GIL is
// released by one of our scopes (such a thread cannot be in Python code).
struct InsideThread {
    unsigned long ident = 0;
    std::atomic<int> depth{0};
    std::atomic<int> released{0};
    bool signalled = false;  // (exit_hook's, with the GIL)
    InsideThread *next = nullptr;
};

struct InsideList {
    std::mutex m;
    InsideThread *head = nullptr;
};

// Never destroyed (threads may outlive exit); emptied in a forked child, where
// the other threads do not exist and the mutex may be held.
inline InsideList &inside_list() {
    return forkreset::registry<InsideList, forkreset::remake<InsideList>>();
}

// This thread's entry, listed on first use and unlisted when it ends.
class InsideSlot {
public:
    InsideSlot() : list_(&inside_list()) {
        t_.ident = PyThread_get_thread_ident();
        std::lock_guard<std::mutex> lock(list_->m);
        t_.next = list_->head;
        list_->head = &t_;
    }
    ~InsideSlot() {
        if (list_ != &inside_list()) return;  // listed in the parent of a fork
        std::lock_guard<std::mutex> lock(list_->m);
        for (InsideThread **p = &list_->head; *p != nullptr; p = &(*p)->next)
            if (*p == &t_) {
                *p = t_.next;
                break;
            }
    }
    InsideThread &get() { return t_; }

private:
    InsideList *list_;
    InsideThread t_;
};

inline InsideThread &this_thread_inside() {
    thread_local InsideSlot slot;
    return slot.get();
}

// Marks the calling thread as inside a call of this module (GIL held).
class Inside {
public:
    Inside() : t_(this_thread_inside()) { t_.depth.fetch_add(1, std::memory_order_relaxed); }
    ~Inside() { t_.depth.fetch_sub(1, std::memory_order_relaxed); }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;

private:
    InsideThread &t_;
};

inline void mark_released(int delta) noexcept {
    thread_local InsideThread *t = nullptr;
    if (t == nullptr) {
        try {
            t = &this_thread_inside();
        } catch (...) {  // (no room to list the thread: it goes unmarked)
            return;
        }
    }
    t->released.fetch_add(delta, std::memory_order_relaxed);
}

// At exit, before finalization (atexit, with the GIL): raises SystemExit in
// every other thread inside a call of this module and waits, with the GIL
// released, until those not inside a released scope have left (at most
// kExitWait: a thread blocked elsewhere does not hold the exit up).
inline void leave_calls_at_exit() {
    constexpr auto kExitWait = std::chrono::seconds(1);
    const unsigned long self = PyThread_get_thread_ident();
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    InsideList &l = inside_list();
    for (;;) {
        bool pending = false;
        {
            std::lock_guard<std::mutex> lock(l.m);
            for (InsideThread *t = l.head; t != nullptr; t = t->next) {
                if (t->ident == self || t->depth.load(std::memory_order_relaxed) == 0) continue;
                if (!t->signalled) {
                    t->signalled = true;
                    PyThreadState_SetAsyncExc(t->ident, PyExc_SystemExit);
                }
                if (t->released.load(std::memory_order_relaxed) == 0) pending = true;
            }
        }
        if (!pending || std::chrono::steady_clock::now() >= deadline) return;
        PyThreadState *state = PyEval_SaveThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        PyEval_RestoreThread(state);
    }
}

inline PyObject *exit_hook(PyObject *, PyObject *) {
    leave_calls_at_exit();
    Py_RETURN_NONE;
}

// Registers exit_hook with atexit for module `mod` (one per module: each
// lists the threads inside its own calls).
inline void register_exit_hook(PyObject *mod) {
    static PyMethodDef def = {"_leave_calls_at_exit",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(exit_hook)),
                              METH_NOARGS, nullptr};
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(&def, mod));
    if (!fn) throw py::error_already_set();
    py::module_::import("atexit").attr("register")(fn);
}

// The GIL released for the lifetime of the object, as py::gil_scoped_release
// does, and taken back through restore_thread.
class ReleaseGil {
public:
    ReleaseGil() noexcept : state_(PyEval_SaveThread()) { mark_released(1); }
    ~ReleaseGil() {
        mark_released(-1);
        restore_thread(state_);
    }
    ReleaseGil(const ReleaseGil &) = delete;
    ReleaseGil &operator=(const ReleaseGil &) = delete;

private:
    PyThreadState *state_;
};

// The GIL released on construction and taken back and dropped again as a
// loop needs it (hold, release); held again when the scope ends, whether it
// ends by return or by an exception (a failed allocation in the loop), so
// that the error is raised with the GIL.
class GilToggle {
public:
    GilToggle() noexcept : state_(PyEval_SaveThread()) { mark_released(1); }
    ~GilToggle() { hold(); }
    void hold() noexcept {
        if (state_ != nullptr) {
            mark_released(-1);
            restore_thread(state_);
            state_ = nullptr;
        }
    }
    void release() noexcept {
        if (state_ == nullptr) {
            state_ = PyEval_SaveThread();
            mark_released(1);
        }
    }
    bool released() const noexcept { return state_ != nullptr; }
    GilToggle(const GilToggle &) = delete;
    GilToggle &operator=(const GilToggle &) = delete;

private:
    PyThreadState *state_;
};

// Runs `body` and converts any C++/pybind11 exception into a Python one.
// Returns a new reference or nullptr with the error set.
template <class F>
VELMORA_CATCHES_FORCED_UNWIND PyObject *guarded(F &&body) noexcept {
    try {
        Inside inside;
        py::object r = body();
        return r.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (abi::__forced_unwind &) {
        // The interpreter ending this thread from a GIL wait inside a call made
        // from here (see above): it must neither be swallowed (that aborts the
        // process) nor leave this frame into the interpreter, which has no
        // frame left to take it, so the thread waits for the process to exit.
        park_forever();
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

// A module-level builtin whose __module__ is the module's name and whose
// __self__ is the module itself (so pickle finds it by name).
inline py::object make_module_function(PyMethodDef *def, py::module_ &mod) {
    PyObject *f = PyCFunction_NewEx(def, mod.ptr(), mod.attr("__name__").ptr());
    if (f == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

// A method descriptor of `cls` (like the methods of a built-in type):
// qualified name "Class.method", a "(self, ...)" signature from the text
// signature in `def->ml_doc`.
inline py::object make_method(PyMethodDef *def, py::handle cls) {
    PyObject *d = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def);
    if (d == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

}  // namespace pyfunc
}  // namespace velmora
