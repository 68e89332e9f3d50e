#pragma once
// A keyed hash map whose elements stay where they are while they live, for the store's tables that
// a stream looks up hundreds of times under the schedule lock. Each element is allocated on its
// own; the index is one array of (key, element) slots, open addressed with linear probing and kept
// at most half full. A look-up reads the key's slots, mostly one cache line, and then the element:
// two dependent cache misses where a node-based table costs three or four (its bucket, the node
// before, and the node, whose cached hash lies past a large element). Only the operations the
// store uses are here; iteration order follows the seeded hash, so no output may depend on it.
// `Hash` is the keyed hash of the store's tables; a test gives its own to place keys where it wants.
// The elements and the index come from the module's own blocks (platform/page_block.hpp): the store
// keeps them for long, and among the workers' short-lived memory in the workers' heaps they kept
// that memory from going back to the system.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "base/page_vector.hpp"
#include "base/prefetch.hpp"
#include "platform/page_block.hpp"
#include "work/square_mask.hpp"

namespace qm::work {

template <class K, class V, class Hash = SipKeyed<K>>
class StableMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;

 private:
  // An element's own block, and the deleter of an element taken out of the map.
  template <class... Args>
  static value_type* make_element(Args&&... args) {
    platform::PageAllocator<value_type> allocator;
    value_type* block = allocator.allocate(1);
    try {
      return ::new (static_cast<void*>(block)) value_type(std::forward<Args>(args)...);
    } catch (...) {
      allocator.deallocate(block, 1);
      throw;
    }
  }
  struct DropElement {
    void operator()(value_type* element) const noexcept {
      if (element == nullptr) return;
      element->~value_type();
      platform::PageAllocator<value_type>().deallocate(element, 1);
    }
  };

 public:
  using ElementPtr = std::unique_ptr<value_type, DropElement>;

 private:
  struct Slot {
    K key{};
    value_type* element = nullptr;  // null: the slot is free
  };

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = StableMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iter() = default;
    // A mutable iterator converts to a const one.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& other) : at_(other.at_), end_(other.end_) {}  // NOLINT(google-explicit-constructor)

    reference operator*() const { return *at_->element; }
    pointer operator->() const { return at_->element; }
    Iter& operator++() {
      ++at_;
      skip();
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }
    friend bool operator!=(const Iter& a, const Iter& b) { return a.at_ != b.at_; }

   private:
    friend class StableMap;
    using SlotPtr = std::conditional_t<Const, const Slot*, Slot*>;
    Iter(SlotPtr at, SlotPtr end) : at_(at), end_(end) { skip(); }
    void skip() {
      while (at_ != end_ && !at_->element) ++at_;
    }
    SlotPtr at_ = nullptr;
    SlotPtr end_ = nullptr;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  StableMap() = default;
  explicit StableMap(Hash hash) : hash_(std::move(hash)) {}
  StableMap(const StableMap& other) : hash_(other.hash_) {
    slots_.resize(other.slots_.size());
    try {
      for (std::size_t i = 0; i < other.slots_.size(); ++i) {
        if (!other.slots_[i].element) continue;
        slots_[i].key = other.slots_[i].key;
        slots_[i].element = make_element(*other.slots_[i].element);
        ++size_;
      }
    } catch (...) {
      clear();
      throw;
    }
  }
  StableMap& operator=(const StableMap& other) {
    if (this != &other) *this = StableMap(other);
    return *this;
  }
  StableMap(StableMap&& other) noexcept
      : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)), hash_(other.hash_) {
    other.slots_.clear();
  }
  StableMap& operator=(StableMap&& other) noexcept {
    if (this != &other) {
      clear();
      slots_ = std::move(other.slots_);
      other.slots_.clear();
      size_ = std::exchange(other.size_, 0);
      hash_ = other.hash_;
    }
    return *this;
  }
  ~StableMap() { clear(); }

  iterator begin() { return iterator(slots_.data(), slots_.data() + slots_.size()); }
  iterator end() { return iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }
  const_iterator begin() const { return const_iterator(slots_.data(), slots_.data() + slots_.size()); }
  const_iterator end() const {
    return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator find(const K& key) { return at_slot(locate(key)); }
  const_iterator find(const K& key) const {
    const std::size_t at = locate(key);
    const Slot* end = slots_.data() + slots_.size();
    return at == kNone ? this->end() : const_iterator(slots_.data() + at, end);
  }

  // The elements of keys[0] to keys[n - 1] into found (null for a key not in the map), each
  // element's first line fetched ahead. Looked up a run at a time in stages, so that the cache
  // misses of a run overlap: every key's hash, then every key's first slot fetched ahead, then the
  // look-ups. Done one after the other, the hashing of each look-up holds back the next one's miss.
  void find_each(const K* keys, std::size_t n, value_type** found) { find_each_of(*this, keys, n, found); }
  void find_each(const K* keys, std::size_t n, const value_type** found) const { find_each_of(*this, keys, n, found); }
  std::size_t count(const K& key) const { return locate(key) == kNone ? 0 : 1; }
  bool contains(const K& key) const { return locate(key) != kNone; }
  const V& at(const K& key) const {
    const std::size_t at = locate(key);
    if (at == kNone) base::fault("no entry found for key");
    return slots_[at].element->second;
  }
  // The element under the key, made with V's default when there is none (then second is true).
  std::pair<iterator, bool> try_emplace(const K& key) {
    if (const std::size_t at = locate(key); at != kNone) return {at_slot(at), false};
    // Made before the index changes: a failed allocation leaves the map as it was.
    ElementPtr element(make_element(std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>()));
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t at = free_slot(key);
    slots_[at].key = key;
    slots_[at].element = element.release();
    ++size_;
    return {at_slot(at), true};
  }
  // Removes the element the iterator names.
  void erase(const_iterator it) { remove(static_cast<std::size_t>(it.at_ - slots_.data())); }
  // Removes the key's element; how many went (0 or 1).
  std::size_t erase(const K& key) {
    const std::size_t at = locate(key);
    if (at == kNone) return 0;
    remove(at);
    return 1;
  }
  // Takes the key's element out of the map, whole; null when there is none.
  ElementPtr extract(const K& key) {
    const std::size_t at = locate(key);
    if (at == kNone) return nullptr;
    ElementPtr element(slots_[at].element);
    slots_[at].element = nullptr;
    close_gap(at);
    --size_;
    return element;
  }
  void clear() {
    for (Slot& slot : slots_) DropElement()(std::exchange(slot.element, nullptr));
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  static constexpr std::size_t kRun = 32;

  template <class Self, class Element>
  static void find_each_of(Self& self, const K* keys, std::size_t n, Element** found) {
    std::size_t hashes[kRun];
    for (std::size_t from = 0; from < n; from += kRun) {
      const std::size_t run = std::min(kRun, n - from);
      for (std::size_t i = 0; i < run; ++i) hashes[i] = self.hash_(keys[from + i]);
      if (self.size_ != 0) {
        for (std::size_t i = 0; i < run; ++i) base::prefetch(&self.slots_[hashes[i] & self.mask()]);
      }
      for (std::size_t i = 0; i < run; ++i) {
        const std::size_t at = self.locate(keys[from + i], hashes[i]);
        Element* element = at == kNone ? nullptr : self.slots_[at].element;
        if (element) base::prefetch(element);
        found[from + i] = element;
      }
    }
  }

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(const K& key) const { return hash_(key) & mask(); }
  iterator at_slot(std::size_t at) {
    Slot* end = slots_.data() + slots_.size();
    return at == kNone ? this->end() : iterator(slots_.data() + at, end);
  }
  std::size_t locate(const K& key) const { return locate(key, hash_(key)); }
  // The slot that holds the key, whose hash is given; kNone when none does.
  std::size_t locate(const K& key, std::size_t hash) const {
    if (size_ == 0) return kNone;
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (!slot.element) return kNone;
      if (slot.key == key) return at;
    }
  }
  // The first free slot of the key's run (the key is not in the map).
  std::size_t free_slot(const K& key) const {
    std::size_t at = home(key);
    while (slots_[at].element) at = (at + 1) & mask();
    return at;
  }
  void grow() {
    base::PageVector<Slot> old = std::exchange(slots_, base::PageVector<Slot>(slots_.empty() ? 16 : 2 * slots_.size()));
    for (const Slot& slot : old) {
      if (slot.element) slots_[free_slot(slot.key)] = slot;
    }
  }
  void remove(std::size_t at) {
    DropElement()(std::exchange(slots_[at].element, nullptr));
    close_gap(at);
    --size_;
  }
  // The slot at `gap` was freed: the slots after it in its run move back where their keys would
  // otherwise not be found (backward-shift deletion), so that every run stays unbroken.
  void close_gap(std::size_t gap) {
    for (std::size_t at = (gap + 1) & mask(); slots_[at].element; at = (at + 1) & mask()) {
      const std::size_t want = home(slots_[at].key);
      // The element may move to the gap when its home is not within (gap, at], cyclically.
      const bool between = gap <= at ? (gap < want && want <= at) : (gap < want || want <= at);
      if (between) continue;
      slots_[gap] = slots_[at];
      slots_[at].element = nullptr;
      gap = at;
    }
  }

  base::PageVector<Slot> slots_;  // a power of two of them, or none
  std::size_t size_ = 0;
  Hash hash_;
};

}  // namespace qm::work
