// Props: the properties of a message ("props"), text by name.
//
// A table in ascending name order, each name once, read like a std::map of strings. Most
// messages carry one or two properties (a unit, a precision): that many are held inside
// the table itself, so building a message with them allocates nothing for the table; a
// table that grows past them moves to the heap.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quop {

class Props {
 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using size_type = std::size_t;
  // Entries are read in place; a name is never changed there (that would break the order),
  // a text only through operator[] and insert_or_assign.
  using const_iterator = const value_type*;
  using iterator = const_iterator;

  // Written out, so that an empty table is made without first zeroing its storage.
  Props() noexcept {}
  // The first of repeated names counts, as for a std::map built from the same list.
  Props(std::initializer_list<value_type> entries) {
    for (const value_type& entry : entries) {
      if (!contains(entry.first)) insert_or_assign(entry.first, entry.second);
    }
  }

  Props(const Props&) = default;
  Props& operator=(const Props&) = default;
  // A table moved from is left empty.
  Props(Props&& other) noexcept
      : inline_(std::move(other.inline_)),
        inlineSize_(std::exchange(other.inlineSize_, 0)),
        heap_(std::move(other.heap_)) {
    other.clear();
  }
  Props& operator=(Props&& other) noexcept {
    if (this != &other) {
      inline_ = std::move(other.inline_);
      inlineSize_ = std::exchange(other.inlineSize_, 0);
      heap_ = std::move(other.heap_);
      other.clear();
    }
    return *this;
  }

  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  size_type size() const noexcept { return onHeap() ? heap_.size() : inlineSize_; }
  bool empty() const noexcept { return size() == 0; }

  const_iterator find(std::string_view name) const noexcept {
    const_iterator at = lowerBound(name);
    return at != end() && at->first == name ? at : end();
  }
  bool contains(std::string_view name) const noexcept { return find(name) != end(); }
  size_type count(std::string_view name) const noexcept { return contains(name) ? 1 : 0; }

  // The text of `name`; throws std::out_of_range when there is none.
  const std::string& at(std::string_view name) const {
    const_iterator found = find(name);
    if (found == end()) throw std::out_of_range("Props::at: no such property");
    return found->second;
  }
  // The text of `name`, added empty when there is none.
  std::string& operator[](std::string_view name) {
    const size_type index = indexOf(name);
    if (index == size() || data()[index].first != name) {
      std::string key(name);  // taken before entries move: `name` may view one of them
      insertAt(index).first = std::move(key);
    }
    return data()[index].second;
  }

  // Sets the text of `name`; true when the name was new. A name past the last one, as a
  // table read in order brings them, is appended without a search.
  std::pair<const_iterator, bool> insert_or_assign(std::string name, std::string text) {
    const size_type index = indexOf(name);
    if (index != size() && data()[index].first == name) {
      data()[index].second = std::move(text);
      return {data() + index, false};
    }
    value_type& entry = insertAt(index);
    entry.first = std::move(name);
    entry.second = std::move(text);
    return {data() + index, true};
  }

  // Removes `name`; the number of entries removed (0 or 1).
  size_type erase(std::string_view name) {
    const size_type index = indexOf(name);
    if (index == size() || data()[index].first != name) return 0;
    if (onHeap()) {
      heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
      std::move(inline_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                inline_.begin() + static_cast<std::ptrdiff_t>(inlineSize_),
                inline_.begin() + static_cast<std::ptrdiff_t>(index));
      inline_[--inlineSize_] = value_type();
    }
    return 1;
  }

  void clear() noexcept {
    for (value_type& entry : inline_) entry = value_type();
    inlineSize_ = 0;
    heap_.clear();
  }

  friend bool operator==(const Props& a, const Props& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static constexpr size_type kInlineCount = 2;

  // The entries are either all in inline_ (its first inlineSize_) or all in heap_.
  bool onHeap() const noexcept { return !heap_.empty(); }
  value_type* data() noexcept { return onHeap() ? heap_.data() : inline_.data(); }
  const value_type* data() const noexcept { return onHeap() ? heap_.data() : inline_.data(); }

  const_iterator lowerBound(std::string_view name) const noexcept {
    return std::lower_bound(begin(), end(), name,
                            [](const value_type& entry, std::string_view wanted) { return entry.first < wanted; });
  }
  // Where `name` is or would go; past the last entry without a search when it sorts last.
  size_type indexOf(std::string_view name) const noexcept {
    if (empty() || data()[size() - 1].first < name) return size();
    return static_cast<size_type>(lowerBound(name) - begin());
  }

  // Opens an empty entry at `index` and gives it.
  value_type& insertAt(size_type index) {
    if (!onHeap() && inlineSize_ < kInlineCount) {
      // Entries past inlineSize_ are empty: the one at the end moves to `index`.
      std::rotate(inline_.begin() + static_cast<std::ptrdiff_t>(index),
                  inline_.begin() + static_cast<std::ptrdiff_t>(inlineSize_),
                  inline_.begin() + static_cast<std::ptrdiff_t>(inlineSize_) + 1);
      ++inlineSize_;
      return inline_[index];
    }
    if (!onHeap()) {
      heap_.reserve(2 * kInlineCount);
      for (size_type i = 0; i < inlineSize_; ++i) heap_.push_back(std::exchange(inline_[i], value_type()));
      inlineSize_ = 0;
    }
    return *heap_.emplace(heap_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  std::array<value_type, kInlineCount> inline_;
  size_type inlineSize_ = 0;
  std::vector<value_type> heap_;
};

}  // namespace quop
