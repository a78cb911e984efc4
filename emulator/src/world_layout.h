// SPDX-License-Identifier: MIT
// The layout of what a shared world keeps in memory, as data: each type
// that lives there lists its fields (name, offset, size, type), the compiler
// proves every list complete, and the lists fold into one hash that two
// builds must share to use one world. Sizes alone let two builds with the
// same sizes but swapped or retyped fields read each other's bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace vemu {

// Specialised next to each type that lives in a shared world, as a friend
// where the fields are private: its static constexpr fields.
template <typename T>
struct Layout;

struct LayoutField {
    std::string_view name;
    size_t offset;
    size_t size;
    size_t alignment;
    uint64_t typeHash;
};

namespace layout {

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

constexpr uint64_t mix(uint64_t hash, uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) hash = (hash ^ ((value >> (8 * byte)) & 0xFF)) * kFnvPrime;
    return hash;
}

constexpr uint64_t mix(uint64_t hash, std::string_view text) {
    for (char c : text) hash = (hash ^ uint8_t(c)) * kFnvPrime;
    return mix(hash, text.size());
}

template <typename T>
concept Listed = requires {
    Layout<T>::kFields;
};

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {
    using Element = T;
    static constexpr size_t kCount = N;
};

template <typename T>
struct IsAtomic : std::false_type {};
template <typename T>
struct IsAtomic<std::atomic<T>> : std::true_type {
    using Value = T;
};

template <typename T>
constexpr uint64_t hashOf();

// The layout alone: two types laid out alike hash alike, whatever their names.
template <typename T>
constexpr uint64_t fieldsHash() {
    uint64_t hash = mix(mix(kFnvBasis, sizeof(T)), alignof(T));
    for (const LayoutField& field : Layout<T>::kFields)
        hash = mix(mix(mix(mix(hash, field.name), field.offset), field.size), field.typeHash);
    return hash;
}

// Plain values are told apart by size, alignment, signedness and kind.
template <typename T>
constexpr uint64_t hashOf() {
    if constexpr (std::is_array_v<T>) {
        return mix(mix(hashOf<std::remove_extent_t<T>>(), std::extent_v<T>), uint64_t('['));
    } else if constexpr (IsStdArray<T>::value) {
        return mix(mix(hashOf<typename IsStdArray<T>::Element>(), IsStdArray<T>::kCount), uint64_t('['));
    } else if constexpr (IsAtomic<T>::value) {
        return mix(hashOf<typename IsAtomic<T>::Value>(), uint64_t('a'));
    } else if constexpr (Listed<T>) {
        return fieldsHash<T>();
    } else {
        static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "a type in a shared world lists its fields");
        return mix(mix(mix(mix(kFnvBasis, sizeof(T)), alignof(T)), std::is_signed_v<T>), std::is_floating_point_v<T> ? 2
                                                                                         : std::is_enum_v<T>         ? 1
                                                                                                             : 0);
    }
}

constexpr size_t alignUp(size_t offset, size_t alignment) { return (offset + alignment - 1) / alignment * alignment; }

// True when the fields, in offset order, cover the whole type with nothing
// between them but the padding their alignment asks for: a field left out of
// the list leaves a gap, and the check fails.
template <typename T>
constexpr bool listsEveryField() {
    constexpr size_t kCount = std::size(Layout<T>::kFields);
    std::array<LayoutField, kCount> sorted{};
    for (size_t i = 0; i < kCount; ++i) sorted[i] = Layout<T>::kFields[i];
    for (size_t i = 0; i < kCount; ++i)
        for (size_t j = i + 1; j < kCount; ++j)
            if (sorted[j].offset < sorted[i].offset) std::swap(sorted[i], sorted[j]);
    size_t end = 0;
    for (const LayoutField& field : sorted) {
        if (field.offset != alignUp(end, field.alignment)) return false;
        end = field.offset + field.size;
    }
    return alignUp(end, alignof(T)) == sizeof(T);
}

}  // namespace layout

// The layout hash of T: the same in two builds exactly when they lay T out
// the same, field by field.
template <typename T>
constexpr uint64_t layoutHash() {
    static_assert(std::is_standard_layout_v<T>, "offsets in a shared world are defined for standard layout only");
    return layout::hashOf<T>();
}

}  // namespace vemu

// clang-format off
// One entry of a field list; inside Layout<Type>, so private fields are in reach.
#define VEMU_FIELD(Type, member)                                                                         \
    ::vemu::LayoutField{#member, offsetof(Type, member), sizeof(Type::member),                          \
                        alignof(decltype(Type::member)),                                                \
                        ::vemu::layout::hashOf<std::remove_cv_t<decltype(Type::member)>>()}

// Declares Layout<Type> with its fields and proves the list complete.
#define VEMU_LAYOUT(Type, ...)                                                                           \
    template <>                                                                                          \
    struct Layout<Type> {                                                                                \
        static constexpr LayoutField kFields[] = {__VA_ARGS__};                                           \
    };                                                                                                   \
    static_assert(layout::listsEveryField<Type>(), "the field list of " #Type " leaves a field out")
// clang-format on
