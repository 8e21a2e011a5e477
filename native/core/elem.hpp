// The element types the kernels read directly, and the one dispatch from a
// runtime element type to a typed kernel.  b1 is numpy's bool (one byte,
// read as 0/1).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {
namespace core {

enum class Elem : int { b1, i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

inline std::size_t elem_size(Elem e) {
    switch (e) {
    case Elem::b1: case Elem::i8: case Elem::u8: return 1;
    case Elem::i16: case Elem::u16: return 2;
    case Elem::i32: case Elem::u32: case Elem::f32: return 4;
    default: return 8;
    }
}

// f(T{}) with T the C++ type of `e` (bool read as std::uint8_t).
template <class F>
decltype(auto) dispatch(Elem e, F &&f) {
    switch (e) {
    case Elem::b1: return f(std::uint8_t{});
    case Elem::i8: return f(std::int8_t{});
    case Elem::i16: return f(std::int16_t{});
    case Elem::i32: return f(std::int32_t{});
    case Elem::i64: return f(std::int64_t{});
    case Elem::u8: return f(std::uint8_t{});
    case Elem::u16: return f(std::uint16_t{});
    case Elem::u32: return f(std::uint32_t{});
    case Elem::u64: return f(std::uint64_t{});
    case Elem::f32: return f(float{});
    case Elem::f64: break;
    }
    return f(double{});
}

}  // namespace core
}  // namespace velmora
