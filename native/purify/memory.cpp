// The memory of the arrays numpy makes on the driver's kept threads.
//
// A kept thread makes the copy of every parent's table it purifies (the table
// handed back); the caller frees it later, into the C library's heap of the
// thread that made it (see core/pages.hpp), where it stays resident after the
// thread has ended.  So each kept thread, as it starts, gives numpy a data
// allocator of its own (numpy's per-context handler, numpy >= 1.22): blocks
// of kMappedArrayBytes or more are mapped pages, unmapped when the array is
// freed, whichever thread frees it; smaller ones come from malloc() as usual.
// Arrays made elsewhere keep numpy's own allocator.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/pages.hpp"
#include "purify/module.hpp"
#include "py/pyfunc.hpp"

namespace velmora {
namespace purify {

namespace {

#ifdef VELMORA_MAPPED_PAGES

// numpy's PyDataMem_Handler, version 1 (numpy/ndarraytypes.h).
struct NpyAllocator {
    void *ctx;
    void *(*malloc)(void *ctx, std::size_t size);
    void *(*calloc)(void *ctx, std::size_t nelem, std::size_t elsize);
    void *(*realloc)(void *ctx, void *ptr, std::size_t new_size);
    void (*free)(void *ctx, void *ptr, std::size_t size);
};
struct NpyHandler {
    char name[127];
    std::uint8_t version;
    NpyAllocator allocator;
};

// Each block starts with its header; the data follow, 64-byte aligned from
// the block's start (numpy needs 16).
struct Header {
    std::size_t bytes;  // of the whole block
    bool mapped;
};
constexpr std::size_t kHeader = 64;
// Tables of 8 MiB and more.  Smaller blocks stay in the C heap: a parent
// table is copied afresh on every call, and fresh pages for the tables of a
// call of many mid-sized parents cost more than their purification gains
// from the kept threads; what a thread's heap can keep of them is bounded by
// the C library's own trim threshold.
constexpr std::size_t kMappedArrayBytes = std::size_t{8} << 20;
static_assert(sizeof(Header) <= kHeader, "header fits");

Header *header_of(void *ptr) { return reinterpret_cast<Header *>(static_cast<char *>(ptr) - kHeader); }

void *block_new(std::size_t size, bool zero) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    const std::size_t bytes = size + kHeader;
    const bool mapped = bytes >= kMappedArrayBytes;
    void *base;
    if (mapped) {
        base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
    } else {
        base = zero ? std::calloc(1, bytes) : std::malloc(bytes);
        if (base == nullptr) return nullptr;
    }
    auto *h = static_cast<Header *>(base);
    h->bytes = bytes;
    h->mapped = mapped;
    return static_cast<char *>(base) + kHeader;
}

void block_free(void *ptr) {
    if (ptr == nullptr) return;
    Header *h = header_of(ptr);
    if (h->mapped)
        munmap(h, h->bytes);
    else
        std::free(h);
}

void *h_malloc(void *, std::size_t size) { return block_new(size, false); }

void *h_calloc(void *, std::size_t nelem, std::size_t elsize) {
    if (elsize != 0 && nelem > SIZE_MAX / elsize) return nullptr;
    return block_new(nelem * elsize, true);
}

void *h_realloc(void *, void *ptr, std::size_t new_size) {
    if (ptr == nullptr) return block_new(new_size, false);
    Header *h = header_of(ptr);
    if (!h->mapped && new_size <= SIZE_MAX - kHeader &&
        new_size + kHeader < kMappedArrayBytes) {
        void *base = std::realloc(h, new_size + kHeader);
        if (base == nullptr) return nullptr;
        static_cast<Header *>(base)->bytes = new_size + kHeader;
        return static_cast<char *>(base) + kHeader;
    }
    void *out = block_new(new_size, false);
    if (out == nullptr) return nullptr;
    std::memcpy(out, ptr, std::min(h->bytes - kHeader, new_size));
    block_free(ptr);
    return out;
}

void h_free(void *, void *ptr, std::size_t) { block_free(ptr); }

NpyHandler g_handler = {"velmora_mapped_pages", 1, {nullptr, h_malloc, h_calloc, h_realloc, h_free}};

// numpy's C API table, once numpy's data allocators can be set (1.22), else null.
void **set_handler_api() {
    py::object m = py::detail::import_numpy_core_submodule("multiarray");
    auto **api = static_cast<void **>(PyCapsule_GetPointer(m.attr("_ARRAY_API").ptr(), nullptr));
    if (api == nullptr) throw py::error_already_set();
    using Version = unsigned int (*)();
    constexpr unsigned int kHandlerApi = 0xf;  // NPY_1_22_API_VERSION
    return reinterpret_cast<Version>(api[211])() >= kHandlerApi ? api : nullptr;
}

#endif

}  // namespace

// _use_mapped_memory(): from now on, numpy's arrays made in the calling
// context (the thread, for a thread's own context) take the allocator above.
PyObject *use_mapped_memory_impl(PyObject *, PyObject *) {
    return pyfunc::guarded([]() -> py::object {
#ifdef VELMORA_MAPPED_PAGES
        static void **const api = set_handler_api();
        if (api != nullptr) {
            static PyObject *capsule = nullptr;  // for the interpreter's lifetime
            if (capsule == nullptr) capsule = PyCapsule_New(&g_handler, "mem_handler", nullptr);
            if (capsule == nullptr) throw py::error_already_set();
            using SetHandler = PyObject *(*)(PyObject *);
            PyObject *old = reinterpret_cast<SetHandler>(api[304])(capsule);
            if (old == nullptr) throw py::error_already_set();
            Py_DECREF(old);
        }
#endif
        return py::none();
    });
}

}  // namespace purify
}  // namespace velmora
