#pragma once
// An ordered list of lines, oldest first, each without its line end, bytes as in the file.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cfs {

/// The lines lie one after another in one text, each followed by a line feed: keeping hundreds
/// of lines costs one allocation, not one each, and lines that follow one another are also
/// copied in and out as one piece.
class LineList {
 public:
  LineList() = default;
  LineList(std::initializer_list<std::string_view> lines);

  /// Appends a copy of `line`.
  void push_back(std::string_view line);
  /// Appends the line that `write` appends to the text it is given.
  template <class Write>
  void appendWritten(Write&& write) {
    const std::size_t begin = text_.size();
    write(text_);
    spans_.push_back({begin, text_.size()});
    text_.push_back('\n');
  }
  /// Appends the lines of `run`, whose line feeds lie at the ascending offsets `lineFeeds`: the
  /// lines of run[0, lineFeeds.back()], each line ending before its line feed.
  void appendLines(std::string_view run, std::span<const std::size_t> lineFeeds);
  /// Makes room for `bytes` more bytes of lines and `lines` more lines, line feeds aside.
  void reserve(std::size_t bytes, std::size_t lines);
  /// Drops the oldest lines, leaving the last `count`.
  void keepLast(std::size_t count);
  /// Drops every line.
  void clear() noexcept {
    text_.clear();
    spans_.clear();
  }

  std::size_t size() const noexcept { return spans_.size(); }
  bool empty() const noexcept { return spans_.empty(); }
  std::string_view operator[](std::size_t index) const noexcept {
    const Span& span = spans_[index];
    return std::string_view(text_).substr(span.begin, span.end - span.begin);
  }

  /// The lines from `first` on, each followed by a line feed, as one text.
  std::string_view joinedFrom(std::size_t first) const noexcept {
    return first < spans_.size() ? std::string_view(text_).substr(spans_[first].begin)
                                 : std::string_view();
  }

  std::string_view front() const noexcept { return (*this)[0]; }
  std::string_view back() const noexcept { return (*this)[size() - 1]; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const LineList* list, std::size_t index) : list_(list), index_(index) {}
    std::string_view operator*() const noexcept { return (*list_)[index_]; }
    const_iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const noexcept { return index_ == other.index_; }

   private:
    const LineList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, spans_.size()}; }

  friend bool operator==(const LineList& a, const LineList& b) noexcept;

 private:
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  std::string text_;
  std::vector<Span> spans_;
};

}  // namespace cfs
