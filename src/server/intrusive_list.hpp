#pragma once
// A doubly linked list whose links live in its elements.
//
// Queuing or dropping an element allocates nothing, so a queue of waiting requests whose
// elements live in the waiting coroutines' own frames can never fail for want of memory, and
// an element that leaves from the middle (a client that went away) costs two pointer writes.

namespace cfs::server {

/// The links an element of an IntrusiveList carries; an element is in at most one list.
struct ListLinks {
  ListLinks* previous = nullptr;
  ListLinks* next = nullptr;
  bool linked = false;
};

/// The elements are `T`, derived from ListLinks; the list never owns them.
template <typename T>
class IntrusiveList {
 public:
  IntrusiveList() noexcept = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const noexcept { return first_ == nullptr; }

  /// The oldest element, left in the list; nullptr when the list is empty.
  T* front() const noexcept { return static_cast<T*>(first_); }

  void pushBack(T& element) noexcept {
    ListLinks& links = element;
    links.previous = last_;
    links.next = nullptr;
    links.linked = true;
    if (last_ != nullptr) {
      last_->next = &links;
    } else {
      first_ = &links;
    }
    last_ = &links;
  }

  /// The oldest element, taken out of the list; nullptr when the list is empty.
  T* popFront() noexcept {
    if (first_ == nullptr) return nullptr;
    T* element = static_cast<T*>(first_);
    remove(*element);
    return element;
  }

  /// Takes `element` out of the list; nothing happens when it is in no list.
  void remove(T& element) noexcept {
    ListLinks& links = element;
    if (!links.linked) return;
    if (links.previous != nullptr) {
      links.previous->next = links.next;
    } else {
      first_ = links.next;
    }
    if (links.next != nullptr) {
      links.next->previous = links.previous;
    } else {
      last_ = links.previous;
    }
    links = ListLinks{};
  }

 private:
  ListLinks* first_ = nullptr;
  ListLinks* last_ = nullptr;
};

}  // namespace cfs::server
