// Registries that the threads of a process share, and their state after fork().
//
// A registry (a list of threads, of calls in flight, behind a mutex) is made on
// first use and never destroyed: threads may outlive exit.  A child made by
// fork() has only the forking thread, and its copy of a registry may hold a
// mutex locked by a thread that is not there, or list threads and calls that do
// not exist in it; so every registry is reset in the child, before any of its
// code runs.  Each registry links itself into one list when it is made; one
// pthread_atfork child handler, installed with the first, resets them all.
// Nothing here allocates or locks in the child.
#pragma once

#include <pthread.h>

#include <atomic>
#include <new>

namespace velmora {
namespace forkreset {

// One registry in the list of what a forked child resets.
struct Entry {
    void (*reset)(void *object) noexcept;
    void *object;
    Entry *next;
};

inline std::atomic<Entry *> g_entries{nullptr};

inline void reset_all_in_child() noexcept {
    for (Entry *e = g_entries.load(std::memory_order_acquire); e != nullptr; e = e->next)
        e->reset(e->object);
}

inline void add(Entry *entry) noexcept {
    static const int installed = pthread_atfork(nullptr, nullptr, reset_all_in_child);
    (void)installed;
    entry->next = g_entries.load(std::memory_order_relaxed);
    while (!g_entries.compare_exchange_weak(entry->next, entry, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
}

// The reset of a registry with nothing to keep: made anew (the old memory is
// left as it is: whatever it held belongs to threads that are not there).
template <class T>
void remake(T &object) noexcept {
    ::new (static_cast<void *>(&object)) T();
}

// The process's one T, made on first use, never destroyed, and reset by
// `Reset` in a child made by fork().
template <class T, void (*Reset)(T &) noexcept>
T &registry() {
    static T *const object = [] {
        T *made = new T();
        static Entry entry{[](void *p) noexcept { Reset(*static_cast<T *>(p)); }, made, nullptr};
        add(&entry);
        return made;
    }();
    return *object;
}

}  // namespace forkreset
}  // namespace velmora
