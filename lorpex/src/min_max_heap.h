#pragma once

#include <bit>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace lorpex {

// A double-ended priority queue: min() and max() in O(1), push and both pops in O(log n).
// Invariant (min-max heap order): every element on an even depth (0 = root) is <= all its
// descendants, every element on an odd depth is >= all its descendants; so the root is the
// minimum and the larger of the root's children is the maximum.
template <class T, class Less = std::less<T>>
class MinMaxHeap {
 public:
  MinMaxHeap() = default;
  explicit MinMaxHeap(Less less) : less_(std::move(less)) {}

  void reserve(std::size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

  // Heap order, not sorted; element 0 is the minimum.
  std::span<const T> items() const { return items_; }
  std::vector<T> into_vector() && { return std::move(items_); }

  const T& min() const { return items_[0]; }
  const T& max() const { return items_[max_index()]; }

  void push(T value) {
    items_.push_back(std::move(value));
    bubble_up(items_.size() - 1);
  }

  T pop_min() { return remove_at(0); }
  T pop_max() { return remove_at(max_index()); }

  // Puts `value` in the place of the maximum; same result as pop_max() then push(value).
  void replace_max(T value) {
    remove_at(max_index());
    push(std::move(value));
  }

 private:
  static bool on_min_level(std::size_t i) { return (std::bit_width(i + 1) - 1) % 2 == 0; }
  static std::size_t parent(std::size_t i) { return (i - 1) / 2; }

  bool less(std::size_t a, std::size_t b) const { return less_(items_[a], items_[b]); }

  std::size_t max_index() const {
    if (items_.size() < 3) return items_.size() - 1;
    return less(1, 2) ? 2 : 1;
  }

  T remove_at(std::size_t i) {
    T out = std::move(items_[i]);
    if (i + 1 != items_.size()) {
      items_[i] = std::move(items_.back());
      items_.pop_back();
      // The moved element is >= the root, so removing the minimum or the maximum only ever
      // needs it to sink.
      trickle_down(i);
    } else {
      items_.pop_back();
    }
    return out;
  }

  void bubble_up(std::size_t i) {
    if (i == 0) return;
    std::size_t p = parent(i);
    if (on_min_level(i)) {
      if (less(p, i)) {
        std::swap(items_[i], items_[p]);
        bubble_up_on_level(p, /*min_level=*/false);
      } else {
        bubble_up_on_level(i, /*min_level=*/true);
      }
    } else {
      if (less(i, p)) {
        std::swap(items_[i], items_[p]);
        bubble_up_on_level(p, /*min_level=*/true);
      } else {
        bubble_up_on_level(i, /*min_level=*/false);
      }
    }
  }

  // Moves element i up through its grandparents, which lie on the same kind of level.
  void bubble_up_on_level(std::size_t i, bool min_level) {
    while (i >= 3) {
      std::size_t g = parent(parent(i));
      if (!(min_level ? less(i, g) : less(g, i))) break;
      std::swap(items_[i], items_[g]);
      i = g;
    }
  }

  // `first` is true when a should come before b on this kind of level.
  bool first(std::size_t a, std::size_t b, bool min_level) const {
    return min_level ? less(a, b) : less(b, a);
  }

  void trickle_down(std::size_t i) {
    const bool min_level = on_min_level(i);
    const std::size_t n = items_.size();
    while (2 * i + 1 < n) {
      // The most extreme of the (up to six) children and grandchildren.
      std::size_t m = 2 * i + 1;
      for (std::size_t c = 2 * i + 1; c <= 2 * i + 2 && c < n; ++c) {
        if (first(c, m, min_level)) m = c;
        for (std::size_t g = 2 * c + 1; g <= 2 * c + 2 && g < n; ++g) {
          if (first(g, m, min_level)) m = g;
        }
      }
      const bool grandchild = m > 2 * i + 2;
      if (!first(m, i, min_level)) return;
      std::swap(items_[m], items_[i]);
      if (!grandchild) return;
      std::size_t p = parent(m);
      if (first(p, m, min_level)) std::swap(items_[m], items_[p]);
      i = m;
    }
  }

  std::vector<T> items_;
  [[no_unique_address]] Less less_;
};

}  // namespace lorpex
