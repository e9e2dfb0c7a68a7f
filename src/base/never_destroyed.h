// A process-wide object that is built on first use and never destroyed. Use it, as a function-local
// static, for state that other threads, exit handlers or other statics' destructors may still use while
// the process ends (a static's destructor would free it under them):
//
//   GConfig& GetGConfig() {
//     static base::NeverDestroyed<GConfig> config;
//     return *config;
//   }
//
// The object lives in the static's own storage; what it allocates stays reachable until the end. A class
// whose constructor is private builds its instance from a function of its own, through a lambda there:
//
//   static base::NeverDestroyed<MultiInst> instance(base::kBuiltBy, [] { return MultiInst(); });
#pragma once

#include <new>
#include <utility>

namespace base {

// Selects the constructor of NeverDestroyed that builds the object from what a function returns.
struct BuiltBy {};
inline constexpr BuiltBy kBuiltBy{};

template <typename T>
class NeverDestroyed {
 public:
  // The object is the one `make()` returns (no copy or move: it is built in place).
  template <typename Make>
  NeverDestroyed(BuiltBy, Make&& make) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Make>(make)());
  }
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // Deliberately does not destroy the object.
  ~NeverDestroyed() = default;

  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace base
