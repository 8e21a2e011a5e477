// Scratch storage of doubles whose large blocks are mapped from the system
// and unmapped when released, so that they never stay in the C library's heaps.
//
// GNU libc serves a thread from a heap of its own (an arena) and keeps what is
// freed there for later allocations: a thread's heap shrinks only once its
// free top reaches the trim threshold, which the library raises after large
// blocks (to twice the largest block freed, up to 64 MB), and malloc_trim()
// leaves the tops of these heaps as they are.  A table-size buffer made and
// freed on a worker thread so stays resident, one per thread that ever worked,
// after the threads have ended.  Blocks of kMappedBytes or more are therefore
// taken from mmap() and given back with munmap(); smaller ones come from
// malloc() as usual.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define VELMORA_MAPPED_PAGES 1
#endif

namespace velmora {
namespace core {

class Pages {
public:
    // The C library's own default mmap threshold, before it adapts it.
    static constexpr std::size_t kMappedBytes = std::size_t{128} << 10;

    Pages() = default;
    Pages(const Pages &) = delete;
    Pages &operator=(const Pages &) = delete;
    Pages(Pages &&other) noexcept { swap(other); }
    Pages &operator=(Pages &&other) noexcept {
        swap(other);
        return *this;
    }
    ~Pages() { release(); }

    void swap(Pages &other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        std::swap(mapped_, other.mapped_);
    }

    // Room for n doubles (contents not kept when it grows, not initialised);
    // std::bad_alloc when the system has none.
    double *reserve(std::size_t n) {
        if (n <= capacity_ && data_ != nullptr) return data_;
        release();
        if (n > static_cast<std::size_t>(-1) / sizeof(double)) throw std::bad_alloc();
        const std::size_t bytes = (n == 0 ? 1 : n) * sizeof(double);
        void *p = nullptr;
#ifdef VELMORA_MAPPED_PAGES
        if (bytes >= kMappedBytes) {
            p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            mapped_ = true;
        }
#endif
        if (p == nullptr) {
            p = std::malloc(bytes);
            if (p == nullptr) throw std::bad_alloc();
        }
        data_ = static_cast<double *>(p);
        capacity_ = n;
        return data_;
    }

    // Gives the storage back.
    void release() noexcept {
        if (data_ == nullptr) return;
#ifdef VELMORA_MAPPED_PAGES
        if (mapped_)
            munmap(data_, (capacity_ == 0 ? 1 : capacity_) * sizeof(double));
        else
#endif
            std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
        mapped_ = false;
    }

    double *data() const { return data_; }
    std::size_t capacity() const { return capacity_; }

private:
    double *data_ = nullptr;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

}  // namespace core
}  // namespace velmora
