// Vector<T>: the platform's growable array, a thin owner of its elements.
//
// The holder owns every element; destroying the vector destroys them. Indexing out of range is the
// caller's fault and is not checked by operator[]; itemAt() is the same.
//
// Thread-safety: none; one owner at a time.
#ifndef IPCPOKE_VECTOR_H_
#define IPCPOKE_VECTOR_H_

#include <cstddef>
#include <utility>
#include <vector>

namespace ipcpoke {

template <typename T>
class Vector {
 public:
  Vector() = default;

  size_t size() const { return items_.size(); }
  bool isEmpty() const { return items_.empty(); }
  const T& operator[](size_t i) const { return items_[i]; }
  T& operator[](size_t i) { return items_[i]; }
  const T& itemAt(size_t i) const { return items_[i]; }

  void add(const T& item) { items_.push_back(item); }
  void add(T&& item) { items_.push_back(std::move(item)); }
  void reserve(size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }

  typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<T>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<T> items_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_VECTOR_H_
