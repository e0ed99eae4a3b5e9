#pragma once

// Managed state: one value per type, registered once and read by any holder of the shell.
// Reading a type that was never registered with `get` is a programming error: it panics with
// the type's name.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tavrinel::platform {

// The readable name of T, taken from the compiler's own spelling of this function.
template <class T>
std::string_view type_name() {
  std::string_view pretty = __PRETTY_FUNCTION__;
  const auto start = pretty.find("T = ") + 4;
  const auto end = pretty.find_first_of(";]", start);
  return pretty.substr(start, end - start);
}

class ManagedState {
 public:
  // Registers the value for its type. A second value of the same type is dropped, the first
  // stays, as the shell keeps the first registration.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    const auto [it, added] = values_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (added) {
      order_.emplace_back(type_name<T>());
    }
    return added;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) {
      return nullptr;
    }
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  T& get() const {
    auto value = try_get<T>();
    if (!value) {
      missing(type_name<T>());
    }
    return *value;
  }

  // The registered types' names in the order of registration.
  std::vector<std::string> registration_order() const;

 private:
  [[noreturn]] static void missing(std::string_view name);

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  std::vector<std::string> order_;
};

}  // namespace tavrinel::platform
