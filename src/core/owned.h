// A move-only owner of one heap object of any type, for hand-overs whose items differ by queue or event.
#pragma once
#include <memory>
#include <typeinfo>
#include <utility>

// Holds one object made with std::make_unique (or handed over as a unique_ptr)
// and deletes it with the right type when the owner dies. The object's type is
// remembered, so taking it back out as the wrong type yields nothing instead of
// a bad cast.
class OwnedAny {
 public:
  OwnedAny() = default;
  template <class T>
  explicit OwnedAny(std::unique_ptr<T> object)
      : ptr_(object.release()), del_(&deleteAs<T>), type_(&typeid(T)) {
    if (!ptr_) {
      del_ = nullptr;
      type_ = nullptr;
    }
  }
  OwnedAny(OwnedAny&& other) noexcept { swap(other); }
  OwnedAny& operator=(OwnedAny&& other) noexcept {
    if (this != &other) {
      reset();
      swap(other);
    }
    return *this;
  }
  OwnedAny(const OwnedAny&) = delete;
  OwnedAny& operator=(const OwnedAny&) = delete;
  ~OwnedAny() { reset(); }

  explicit operator bool() const { return ptr_ != nullptr; }
  // The address of the object (nullptr when empty); only for identity and logs.
  const void* address() const { return ptr_; }

  template <class T>
  bool holds() const {
    return type_ && *type_ == typeid(T);
  }
  // The object when it is a T, else nullptr. The owner keeps it.
  template <class T>
  T* get() const {
    return holds<T>() ? static_cast<T*>(ptr_) : nullptr;
  }
  // Gives the object back as a T. When it is not a T nothing is taken and the
  // result is empty.
  template <class T>
  std::unique_ptr<T> take() {
    if (!holds<T>()) return nullptr;
    T* p = static_cast<T*>(ptr_);
    ptr_ = nullptr;
    del_ = nullptr;
    type_ = nullptr;
    return std::unique_ptr<T>(p);
  }
  void reset() {
    if (ptr_ && del_) del_(ptr_);
    ptr_ = nullptr;
    del_ = nullptr;
    type_ = nullptr;
  }

 private:
  template <class T>
  static void deleteAs(void* p) {
    delete static_cast<T*>(p);
  }
  void swap(OwnedAny& other) noexcept {
    std::swap(ptr_, other.ptr_);
    std::swap(del_, other.del_);
    std::swap(type_, other.type_);
  }

  void* ptr_ = nullptr;
  void (*del_)(void*) = nullptr;
  const std::type_info* type_ = nullptr;
};

template <class T, class... Args>
OwnedAny makeOwned(Args&&... args) {
  return OwnedAny(std::make_unique<T>(std::forward<Args>(args)...));
}
