#pragma once
// What a parsed request holds in memory. A request line parses into strings and vectors that
// may take many times the bytes of the line (a name of one character is a whole string
// object), so the socket's memory budget charges the parsed request by this, not by its line.
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "ipc/messages.hpp"
#include "json/json.hpp"

namespace korvendal::daemon {

namespace footprint_detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// A block of `n` bytes as the allocator hands it out.
constexpr std::size_t block(std::size_t n) {
  return n == 0 ? 0 : (n + 15) & ~std::size_t{15};
}

template <class T>
std::size_t heap_bytes(const T& v);

template <class T, std::size_t... I>
std::size_t record_heap_bytes(const T& v, std::index_sequence<I...>) {
  constexpr auto& fields = json::Record<T>::fields;
  return (std::size_t{0} + ... + heap_bytes(v.*(std::get<I>(fields).member)));
}

// Bytes `v` holds outside its own object.
template <class T>
std::size_t heap_bytes(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    // Short texts live inside the string object.
    return v.capacity() > std::string().capacity() ? block(v.capacity() + 1) : 0;
  } else if constexpr (is_vector<T>::value) {
    std::size_t n = block(v.capacity() * sizeof(typename T::value_type));
    for (const auto& e : v) n += heap_bytes(e);
    return n;
  } else if constexpr (json::is_optional<T>::value) {
    return v ? heap_bytes(*v) : 0;
  } else if constexpr (std::is_same_v<T, ipc::req::SetConfig>) {
    return heap_bytes(v.config);
  } else if constexpr (json::IsRecord<T>) {
    return record_heap_bytes(
        v, std::make_index_sequence<
               std::tuple_size_v<std::remove_cvref_t<decltype(json::Record<T>::fields)>>>{});
  } else {
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_empty_v<T>,
                  "a field kind the count does not know");
    return 0;
  }
}

}  // namespace footprint_detail

// Bytes `request` takes: the object and everything it owns.
inline std::size_t request_footprint(const ipc::Request& request) {
  return sizeof(ipc::Request) +
         std::visit([](const auto& r) { return footprint_detail::heap_bytes(r); }, request);
}

}  // namespace korvendal::daemon
