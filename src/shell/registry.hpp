#pragma once
// The state registry: one shared object per type, registered once, alive until
// the process ends. Thread-safe.
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace shell {

class StateRegistry {
 public:
  // False (and the object is dropped) when an object of this type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mu_);
    return objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))).second;
  }

  // The registered object, or null.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace shell
