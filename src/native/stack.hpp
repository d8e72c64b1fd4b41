// A stack that keeps its first N items inline and moves to the heap beyond
// that: most expression trees fit, so evaluating them allocates nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace native {

template <class T, std::size_t N>
class InlineStack {
 public:
  InlineStack() = default;
  InlineStack(const InlineStack&) = delete;
  InlineStack& operator=(const InlineStack&) = delete;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  T& back() noexcept { return data()[size_ - 1]; }

  void push_back(T item) {
    if (size_ == capacity_) grow();
    data()[size_++] = std::move(item);
  }
  // Removes the last item, returning it (its owner decides when it goes).
  T pop_back() noexcept { return std::move(data()[--size_]); }

 private:
  void grow() {
    const std::size_t capacity = capacity_ * 2;
    std::unique_ptr<T[]> bigger(new T[capacity]);
    T* old = data();
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(old[i]);
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  T inline_[N] = {};
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;  // inline_ until the stack outgrows it, then heap_
  std::size_t size_ = 0, capacity_ = N;
};

}  // namespace native
