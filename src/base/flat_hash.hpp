#pragma once
// A flat hash table of 64-bit keys for the hot inner loops of the terrain work: one block of slots
// (no node per entry), linear probing, grown by doubling at half full, hashed with a table's own
// seeds. The key ~0 is reserved as the empty mark. Entries are never erased.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/fault.hpp"
#include "base/hashing.hpp"
#include "base/page_vector.hpp"

namespace qm::base {

// The value of a set's slots.
struct NoValue {};

template <class V>
class FlatHash {
 public:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  FlatHash() = default;

  std::size_t size() const { return size_; }
  // The bytes of its block of slots.
  std::size_t slot_bytes() const { return slots_.capacity() * sizeof(Slot); }

  // Room for `count` entries without growing.
  void reserve(std::size_t count) {
    std::size_t want = 16;
    while (want < 2 * count) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  // The value of key, inserted as `value` when absent, and whether it was inserted.
  std::pair<V*, bool> try_emplace(std::uint64_t key, const V& value = V{}) {
    check(key != kEmpty, "a flat hash key");
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    Slot& slot = find_slot(key);
    if (slot.key == key) return {&slot.value, false};
    slot.key = key;
    slot.value = value;
    ++size_;
    return {&slot.value, true};
  }

  bool insert(std::uint64_t key) { return try_emplace(key).second; }

  // The value of key, or null.
  V* find(std::uint64_t key) {
    if (slots_.empty() || key == kEmpty) return nullptr;
    Slot& slot = find_slot(key);
    return slot.key == key ? &slot.value : nullptr;
  }
  const V* find(std::uint64_t key) const { return const_cast<FlatHash*>(this)->find(key); }

 private:
  struct Slot {
    std::uint64_t key = kEmpty;
    V value{};
  };

  std::size_t home(std::uint64_t key) const {
    SeededHasher h(state_);
    h.write(key);
    return static_cast<std::size_t>(h.finish()) & (slots_.size() - 1);
  }

  // The slot holding key, else the empty slot where it goes.
  Slot& find_slot(std::uint64_t key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(key);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.key == key || slot.key == kEmpty) return slot;
    }
  }

  void rehash(std::size_t count) {
    PageVector<Slot> old(count);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.key != kEmpty) find_slot(slot.key) = slot;
    }
  }

  SeededState state_;
  PageVector<Slot> slots_;  // a power of two slots, at most half of them full
  std::size_t size_ = 0;
};

using FlatSet64 = FlatHash<NoValue>;

}  // namespace qm::base
