// The driver's tasks in worker threads: stopping them.
//
// Only the main thread sees signals, so a purification task running in a
// worker thread of this process (the package's kept threads, joblib's
// threading backend, an in-process Dask worker) goes on after its driver call
// was interrupted or its parallel run failed: the runner hands out no further
// tasks but leaves the running ones alone.  Every driver call therefore has a
// stop state of its own (`Call`), which its tasks carry: the driver asks the
// running tasks of that call, and no other, to stop at their next sweep
// boundary (`Call::stop_and_wait`) and waits for them, so that no task keeps
// working for a call that has ended.  A healthy call next to a failing one
// is not touched.  A stopped task raises RuntimeError (an Exception: a driver
// whose task was stopped reruns its tasks one after the other).  Tasks that
// run in the thread of a driver call (n_jobs=1, the sequential rerun) are
// never stopped this way: that thread is the caller's own.
//
// At interpreter exit every call still in flight is asked to stop
// (`stop_all`): its running tasks end at their next check instead of keeping
// the process alive.  A process made by fork() keeps none of its parent's
// calls: their tasks ran in threads that do not exist in the child.
#pragma once

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "py/forkreset.hpp"
#include "py/pyfunc.hpp"

namespace velmora {
namespace purify {
namespace tasks {

// The stop state of one driver call, shared by the call and its tasks.
class Call {
public:
    explicit Call(std::uint64_t id) : id_(id) {}
    std::uint64_t id() const { return id_; }
    bool stopping() const { return stop_.load(std::memory_order_acquire); }
    void request_stop() { stop_.store(true, std::memory_order_release); }

    void enter() {
        std::lock_guard<std::mutex> lock(m_);
        ++running_;
    }
    void leave() {
        {
            std::lock_guard<std::mutex> lock(m_);
            --running_;
        }
        done_.notify_all();
    }

    // Asks the call's running tasks to stop and waits for them (at most
    // kStopWait; GIL released while waiting).  False, with the error set,
    // when a signal handler raised during the wait.
    bool stop_and_wait() {
        constexpr auto kStopWait = std::chrono::seconds(5);
        constexpr auto kSlice = std::chrono::milliseconds(50);
        request_stop();
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        for (;;) {
            bool finished;
            {
                velmora::pyfunc::ReleaseGil nogil;
                std::unique_lock<std::mutex> lock(m_);
                finished = done_.wait_for(lock, kSlice, [&] { return running_ == 0; });
            }
            if (finished) return true;
            if (PyErr_CheckSignals() != 0) return false;
            if (std::chrono::steady_clock::now() >= deadline) return true;
        }
    }

private:
    const std::uint64_t id_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable done_;
    std::size_t running_ = 0;
};

using CallRef = std::shared_ptr<Call>;

// The calls in flight in this process, by id (tasks rebuilt from a pickle in
// this process find their call again by its id), and whether the
// interpreter is exiting.
struct Calls {
    std::mutex m;
    std::map<std::uint64_t, std::weak_ptr<Call>> live;
    std::uint64_t next = 1;
    bool exiting = false;
};

// In a forked child: the parent's calls and their tasks do not exist here
// (their memory is left as it is).  Ids go on from the parent's: a call of the
// parent that ends in the child (the forking thread's) never meets one of the
// child's.
inline void reset_in_child(Calls &c) noexcept {
    const std::uint64_t next = c.next;
    ::new (static_cast<void *>(&c)) Calls();
    c.next = next;
}

// Never destroyed: threads may outlive exit.  Made anew in a forked child,
// whose copy may hold a mutex locked by a thread that is not there.
inline Calls &calls() { return velmora::forkreset::registry<Calls, reset_in_child>(); }

// The process id the call ids belong to.
inline long process_id() { return static_cast<long>(::getpid()); }

// A new call, registered as in flight until its last reference goes.
inline CallRef begin_call() {
    Calls &c = calls();
    std::lock_guard<std::mutex> lock(c.m);
    const std::uint64_t id = c.next++;
    CallRef call(new Call(id), [](Call *p) {
        Calls &cs = calls();
        {
            std::lock_guard<std::mutex> l(cs.m);
            auto it = cs.live.find(p->id());
            if (it != cs.live.end() && it->second.expired()) cs.live.erase(it);
        }
        delete p;
    });
    c.live[id] = call;
    if (c.exiting) call->request_stop();
    return call;
}

// The call of id `id` of process `pid`, if it is still in flight here.
inline CallRef find_call(long pid, std::uint64_t id) {
    if (pid != process_id()) return nullptr;
    Calls &c = calls();
    std::lock_guard<std::mutex> lock(c.m);
    auto it = c.live.find(id);
    return it == c.live.end() ? nullptr : it->second.lock();
}

// Interpreter exit: every call in flight, and every later one, stops.
inline void stop_all() {
    Calls &c = calls();
    std::lock_guard<std::mutex> lock(c.m);
    c.exiting = true;
    for (auto &entry : c.live)
        if (CallRef call = entry.second.lock()) call->request_stop();
}

inline bool exiting() {
    Calls &c = calls();
    std::lock_guard<std::mutex> lock(c.m);
    return c.exiting;
}

inline thread_local Call *t_call = nullptr;  // the call of the task running here
inline thread_local int t_driving = 0;       // driver calls running in this thread

// Marks the calling thread as running a driver call.
class Driving {
public:
    Driving() { ++t_driving; }
    ~Driving() { --t_driving; }
    Driving(const Driving &) = delete;
    Driving &operator=(const Driving &) = delete;
};

// Marks the calling thread as running a stoppable task of `call` for the
// scope's lifetime (not in a thread that runs a driver call, nor without a
// call: a task rebuilt in another process).
class Scope {
public:
    explicit Scope(const CallRef &call)
        : outer_(t_call), call_(t_driving == 0 ? call : nullptr) {
        t_call = call_.get();
        if (call_) call_->enter();
    }
    ~Scope() {
        if (call_) call_->leave();
        t_call = outer_;
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    Call *outer_;
    CallRef call_;
};

// True in a task whose call was asked to stop.  No GIL needed.
inline bool stop_requested() { return t_call != nullptr && t_call->stopping(); }

inline void set_stopped_error() {
    PyErr_SetString(PyExc_RuntimeError,
                    "purification task stopped: its driver's parallel run failed or was "
                    "interrupted");
}

}  // namespace tasks
}  // namespace purify
}  // namespace velmora
