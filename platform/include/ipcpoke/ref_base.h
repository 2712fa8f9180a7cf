// Intrusive reference counting: RefBase and the strong pointer sp<T>.
//
// An object derived from RefBase is created with a count of zero and deleted by the decStrong()
// that brings the count back to zero. sp<T> holds exactly one strong reference for as long as it
// points at the object; copying an sp takes another, destroying or resetting it drops its own.
//
// Thread-safety: the count is atomic, so handles to one object may be copied and dropped from
// several threads; the pointee's own methods say what they allow.
#ifndef IPCPOKE_REF_BASE_H_
#define IPCPOKE_REF_BASE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace ipcpoke {

class RefBase {
 public:
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

  void incStrong() const;
  // Deletes the object when this drops the last strong reference.
  void decStrong() const;
  int32_t strongCount() const;

 protected:
  RefBase() = default;
  virtual ~RefBase() = default;

 private:
  mutable std::atomic<int32_t> strong_{0};
};

template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}  // NOLINT: null converts implicitly, as for a raw pointer
  sp(T* other) : ptr_(other) {  // NOLINT: adopting a fresh object reads naturally
    if (ptr_) ptr_->incStrong();
  }
  sp(const sp& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->incStrong();
  }
  sp(sp&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  template <typename U>
  sp(const sp<U>& other) : ptr_(other.get()) {  // NOLINT: upcasts are implicit
    if (ptr_) ptr_->incStrong();
  }
  ~sp() {
    if (ptr_) ptr_->decStrong();
  }

  sp& operator=(sp other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  // Drops this handle's reference; the handle becomes null.
  void clear() {
    if (ptr_) ptr_->decStrong();
    ptr_ = nullptr;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  friend bool operator==(const sp& a, std::nullptr_t) { return a.ptr_ == nullptr; }
  friend bool operator!=(const sp& a, std::nullptr_t) { return a.ptr_ != nullptr; }
  friend bool operator==(const sp& a, const sp& b) { return a.ptr_ == b.ptr_; }
  friend bool operator!=(const sp& a, const sp& b) { return a.ptr_ != b.ptr_; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_REF_BASE_H_
