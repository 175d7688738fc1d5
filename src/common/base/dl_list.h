// A list with a cursor, for elements that others borrow by address (areas, classes, attributes,
// directives) and for results whose order the cursor decides. Iterating leaves the cursor alone.
#pragma once

#include <algorithm>
#include <iterator>
#include <list>
#include <optional>
#include <utility>

namespace pellar {

template <class T>
class dl_list_type {
 public:
  using iterator = typename std::list<T>::iterator;
  // Empty exactly when the list is.
  using position = std::optional<iterator>;

  dl_list_type() = default;
  dl_list_type(dl_list_type&& other) noexcept { append_list(other); }
  dl_list_type& operator=(dl_list_type&& other) noexcept {
    destroy();
    append_list(other);
    return *this;
  }

  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  [[nodiscard]] auto begin() const { return items_.begin(); }
  [[nodiscard]] auto end() const { return items_.end(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  [[nodiscard]] const T& back() const { return items_.back(); }

  // The element at the cursor, or `n` places from it; null when there is none.
  T* value() { return current_ ? &**current_ : nullptr; }
  T* next_value(int n) { return value_at(n, &dl_list_type::next); }
  T* prev_value(int n) { return value_at(n, &dl_list_type::prev); }

  // A move that is not possible gives false and leaves the cursor where it is.
  bool first() { return !empty() && put_pos(items_.begin()); }
  bool last() { return !empty() && put_pos(std::prev(items_.end())); }
  bool next() { return current_ && std::next(*current_) != end() && put_pos(std::next(*current_)); }
  bool prev() { return current_ && *current_ != begin() && put_pos(std::prev(*current_)); }

  [[nodiscard]] position get_pos() const { return current_; }
  bool put_pos(position pos) {
    if (pos) current_ = pos;
    return pos.has_value();
  }
  position exchange_pos(position pos) { return pos ? std::exchange(current_, pos) : position(); }

  // The first element that `wanted` accepts, with the cursor left on it; null when there is none.
  template <class Predicate>
  T* find(Predicate wanted) {
    const auto hit = std::find_if(begin(), end(), wanted);
    if (hit == end()) return nullptr;
    current_ = hit;
    return &*hit;
  }

  // Adding leaves the cursor where it is; the first element of a list becomes the cursor.
  T& insert(T item) { return add(current_ ? std::next(*current_) : end(), std::move(item)); }
  T& insert_before(T item) { return add(current_.value_or(end()), std::move(item)); }
  T& append(T item) { return add(end(), std::move(item)); }
  T& prepend(T item) { return add(begin(), std::move(item)); }

  // Takes over every element of `other`; their addresses stay valid.
  void append_list(dl_list_type& other) {
    if (empty()) current_ = other.current_;
    items_.splice(end(), other.items_);
    other.current_.reset();
  }

  // Removes the element at the cursor, which moves to its successor, or else to the new tail.
  bool delete_current() {
    if (!current_) return false;
    const auto following = items_.erase(*current_);
    current_.reset();
    if (following == end()) {
      last();
    } else {
      current_ = following;
    }
    return true;
  }

  void destroy() {
    items_.clear();
    current_.reset();
  }

 private:
  T& add(iterator before, T item) {
    const auto added = items_.insert(before, std::move(item));
    if (!current_) current_ = added;
    return *added;
  }

  T* value_at(int steps, bool (dl_list_type::*step)()) {
    const position saved = current_;
    while (steps > 0 && (this->*step)()) --steps;
    T* const found = steps > 0 ? nullptr : value();
    current_ = saved;
    return found;
  }

  std::list<T> items_;
  position current_;
};

// The first element of a range that `wanted` accepts; null when there is none.
template <class Range, class Predicate>
auto* find_element(Range& range, Predicate wanted) {
  const auto hit = std::find_if(range.begin(), range.end(), wanted);
  return hit == range.end() ? nullptr : &*hit;
}

}  // namespace pellar
