// The driver's tasks in worker threads: the stop registry.
//
// Only the main thread sees signals, so a purification task running in a
// worker thread of this process (the package's kept threads, joblib's
// threading backend, an in-process Dask worker) goes on after its driver call
// was interrupted or its parallel run failed: the runner hands out no further
// tasks but leaves the running ones alone.  The driver then asks every running task to stop at its next sweep
// boundary (`stop_running_tasks`) and waits for them, so that no task keeps
// working for a call that has ended, nor runs on while the interpreter shuts
// down.  A stopped task raises RuntimeError (an Exception: a driver whose
// task was stopped reruns its tasks one after the other).  Tasks that run in
// the thread of a driver call (n_jobs=1, the sequential rerun) are never
// stopped this way: that thread is the caller's own.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "py/pyfunc.hpp"

namespace velmora {
namespace purify {
namespace tasks {

struct Registry {
    std::mutex m;
    std::condition_variable done;
    std::uint64_t epoch = 0;                       // advanced by every stop request
    std::atomic<std::uint64_t> current{0};         // epoch, readable without the mutex
    std::map<std::uint64_t, std::size_t> running;  // running tasks by their start epoch
};

inline Registry &registry() {
    static Registry *r = new Registry();  // never destroyed: threads may outlive exit
    return *r;
}

inline thread_local bool t_in_task = false;
inline thread_local std::uint64_t t_epoch = 0;
inline thread_local int t_driving = 0;  // driver calls running in this thread

// Marks the calling thread as running a driver call.
class Driving {
public:
    Driving() { ++t_driving; }
    ~Driving() { --t_driving; }
    Driving(const Driving &) = delete;
    Driving &operator=(const Driving &) = delete;
};

// Marks the calling thread as running a stoppable task for the scope's
// lifetime (not in a thread that runs a driver call).
class Scope {
public:
    Scope() : outer_in_(t_in_task), outer_epoch_(t_epoch), active_(t_driving == 0) {
        t_in_task = active_;
        if (!active_) return;
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.m);
        epoch_ = r.epoch;
        ++r.running[epoch_];
        t_epoch = epoch_;
    }
    ~Scope() {
        if (active_) {
            Registry &r = registry();
            {
                std::lock_guard<std::mutex> lock(r.m);
                auto it = r.running.find(epoch_);
                if (it != r.running.end() && --it->second == 0) r.running.erase(it);
            }
            r.done.notify_all();
        }
        t_in_task = outer_in_;
        t_epoch = outer_epoch_;
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    bool outer_in_;
    std::uint64_t outer_epoch_;
    bool active_;
    std::uint64_t epoch_ = 0;
};

// True in a task that was asked to stop.  No GIL needed.
inline bool stop_requested() {
    return t_in_task && registry().current.load(std::memory_order_acquire) != t_epoch;
}

inline void set_stopped_error() {
    PyErr_SetString(PyExc_RuntimeError,
                    "purification task stopped: its driver's parallel run failed or was "
                    "interrupted");
}

// Asks the running tasks to stop and waits for them (at most kStopWait; GIL
// released while waiting).  False, with the error set, when a signal handler
// raised during the wait.
inline bool stop_running_tasks() {
    constexpr auto kStopWait = std::chrono::seconds(5);
    constexpr auto kSlice = std::chrono::milliseconds(50);
    Registry &r = registry();
    std::uint64_t e;
    {
        std::lock_guard<std::mutex> lock(r.m);
        if (r.running.empty()) return true;
        e = ++r.epoch;
        r.current.store(e, std::memory_order_release);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    for (;;) {
        bool finished;
        {
            velmora::pyfunc::ReleaseGil nogil;
            std::unique_lock<std::mutex> lock(r.m);
            finished = r.done.wait_for(lock, kSlice, [&] {
                return r.running.empty() || r.running.begin()->first >= e;
            });
        }
        if (finished) return true;
        if (PyErr_CheckSignals() != 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) return true;
    }
}

}  // namespace tasks
}  // namespace purify
}  // namespace velmora
