#pragma once
// A hash map for the terrain work's hot loops (the refinement's memos and edge lists, the faces'
// union-find): millions of small entries per piece, which a node-based table would allocate one by
// one. The entries lie in chunks of 4096 in the order they
// were added (`entry(i)` reads them in that order, which never depends on the hash); a chunk
// grows by doubling from 16 entries, so a small map stays small, and a full chunk's entries are
// never moved again; the index is an array of entry numbers, open addressed with linear
// probing and kept at most half full. Chunks and index are blocks of the module's allocator
// (base::PageVector), which go back to the system when freed. Entries are never erased. Keys hash
// with the module's seeded hasher.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "base/hashing.hpp"
#include "base/page_vector.hpp"

namespace qm::base {

template <class K, class V>
class FlatMap {
 public:
  using value_type = std::pair<K, V>;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The i-th entry added; i beyond the map is a fault.
  const value_type& entry(std::size_t i) const {
    check_index(i < size_);
    return at(i);
  }

  // The value of a key, or null.
  V* find(const K& key) {
    if (index_.empty()) return nullptr;
    for (std::size_t slot = home(key);; slot = (slot + 1) & mask()) {
      const std::uint32_t e = index_[slot];
      if (e == 0) return nullptr;
      value_type& entry = at(e - 1);
      if (entry.first == key) return &entry.second;
    }
  }
  const V* find(const K& key) const { return const_cast<FlatMap*>(this)->find(key); }

  // The value of a key, added as `value` when the key is new; true when it was added. The
  // reference holds until the next addition.
  std::pair<V&, bool> try_emplace(const K& key, const V& value = V{}) {
    if (2 * (size_ + 1) > index_.size()) grow(index_.empty() ? 64 : index_.size() * 2);
    std::size_t slot = home(key);
    for (;; slot = (slot + 1) & mask()) {
      const std::uint32_t e = index_[slot];
      if (e == 0) break;
      value_type& entry = at(e - 1);
      if (entry.first == key) return {entry.second, false};
    }
    check(size_ < kMostEntries, "a flat map's entries fit its index");
    if ((size_ & kChunkMask) == 0) chunks_.emplace_back();
    PageVector<value_type>& chunk = chunks_.back();
    if (chunk.size() == chunk.capacity()) chunk.reserve(std::min(kChunk, std::max<std::size_t>(16, 2 * chunk.capacity())));
    value_type& entry = chunk.emplace_back(key, value);
    ++size_;
    index_[slot] = static_cast<std::uint32_t>(size_);
    return {entry.second, true};
  }

  V& operator[](const K& key) { return try_emplace(key).first; }

  // Room in the index for `count` entries without growing it.
  void reserve(std::size_t count) {
    std::size_t slots = index_.empty() ? 64 : index_.size();
    while (slots < 2 * count) slots *= 2;
    if (slots > index_.size()) grow(slots);
  }

  // The bytes of both arrays.
  std::size_t bytes() const {
    std::size_t entries = 0;
    for (const auto& chunk : chunks_) entries += chunk.capacity();
    return entries * sizeof(value_type) + chunks_.capacity() * sizeof(chunks_[0]) + index_.capacity() * sizeof(std::uint32_t);
  }

 private:
  static constexpr std::size_t kMostEntries = 0xffffffffu;
  static constexpr std::size_t kChunkBits = 12;
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kChunkMask = kChunk - 1;

  value_type& at(std::size_t i) { return chunks_[i >> kChunkBits][i & kChunkMask]; }
  const value_type& at(std::size_t i) const { return chunks_[i >> kChunkBits][i & kChunkMask]; }

  std::size_t mask() const { return index_.size() - 1; }
  std::size_t home(const K& key) const { return hash_(key) & mask(); }

  void grow(std::size_t slots) {
    index_.assign(slots, 0);
    for (std::size_t e = 0; e < size_; ++e) {
      std::size_t slot = home(at(e).first);
      while (index_[slot] != 0) slot = (slot + 1) & mask();
      index_[slot] = static_cast<std::uint32_t>(e + 1);
    }
  }

  std::vector<PageVector<value_type>> chunks_;
  std::size_t size_ = 0;
  PageVector<std::uint32_t> index_;  // 0: a free slot; else the entry's position + 1
  SeededHash<K> hash_;
};

}  // namespace qm::base
