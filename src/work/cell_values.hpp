#pragma once
// Values for some of the cells of one square, kept by rank: the cells that have one are a CellBits
// mask, and the value of cell bit b is element r of a packed array, where r counts the mask's bits
// below b. A square with three cells keeps three values beside the mask, a full square 1024.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/prefetch.hpp"
#include "work/square_mask.hpp"

namespace qm::work {

// The set bits of a word, inline: a build for processors without a popcount instruction makes a
// library call of std::popcount, and a look-up here counts the bits below a cell on every call.
inline unsigned bits_in(std::uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<unsigned>(std::popcount(x));
#else
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
#endif
}

// `Absent` is what a cell without a value reads as (through the const operator[]), and what a
// cell starts from when update or the non-const operator[] gives it one.
template <class T, const T& Absent>
class CellValues {
 public:
  CellValues() = default;
  // A moved-from square is empty: it claims no cell whose value went with the array.
  CellValues(CellValues&& other) noexcept
      : bits_(std::exchange(other.bits_, CellBits{})),
        ranks_(std::exchange(other.ranks_, {})),
        count_(std::exchange(other.count_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        values_(std::move(other.values_)) {}
  CellValues& operator=(CellValues&& other) noexcept {
    if (this != &other) {
      bits_ = std::exchange(other.bits_, CellBits{});
      ranks_ = std::exchange(other.ranks_, {});
      count_ = std::exchange(other.count_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      values_ = std::move(other.values_);
    }
    return *this;
  }
  CellValues(const CellValues& other)
      : bits_(other.bits_), ranks_(other.ranks_), count_(other.count_), capacity_(other.count_) {
    if (count_ == 0) return;
    values_ = std::unique_ptr<T[]>(new T[count_]);
    std::copy_n(other.values_.get(), count_, values_.get());
  }
  CellValues& operator=(const CellValues& other) { return *this = CellValues(other); }
  ~CellValues() = default;

  const CellBits& cells() const { return bits_; }
  std::size_t size() const { return count_; }
  // Asks the processor to fetch the values ahead of a read of them (base::prefetch).
  void prefetch() const {
    if (values_) base::prefetch(values_.get());
  }
  bool empty() const { return count_ == 0; }
  bool contains(unsigned bit) const { return bits_.test(bit); }
  // The cell's value; none when it has none.
  const T* find(unsigned bit) const { return bits_.test(bit) ? &values_[rank(bit)] : nullptr; }
  // The cell's value, Absent when it has none.
  const T& operator[](unsigned bit) const {
    const T* value = find(bit);
    return value ? *value : Absent;
  }
  // The cell's value, given one (Absent) when it has none.
  T& operator[](unsigned bit) {
    CellBits one;
    one.set(bit);
    update(one, [](unsigned, T&) {});
    return values_[rank(bit)];
  }

  // Calls f(bit, value) for every cell with a value, bits ascending.
  template <class F>
  void for_each(F&& f) const {
    std::size_t i = 0;
    bits_.for_each([&](unsigned bit) { f(bit, values_[i++]); });
  }
  // Calls f(bit, value) for every cell of `cells` with a value, bits ascending.
  template <class F>
  void for_each_in(const CellBits& cells, F&& f) const {
    for (unsigned w = 0; w < 16; ++w) {
      const std::uint64_t mine = bits_.words[w];
      std::uint64_t both = mine & cells.words[w];
      if (both == 0) continue;
      const T* at = &values_[ranks_[w]];
      if (both == mine) {
        // Every cell of the word is asked for: their values lie in a row.
        while (both) {
          f(w * 64 + static_cast<unsigned>(std::countr_zero(both)), *at++);
          both &= both - 1;
        }
      } else if (mine == ~std::uint64_t{0}) {
        // Every cell of the word has a value: a cell's is at its place in the word.
        while (both) {
          const unsigned b = static_cast<unsigned>(std::countr_zero(both));
          f(w * 64 + b, at[b]);
          both &= both - 1;
        }
      } else {
        while (both) {
          const unsigned b = static_cast<unsigned>(std::countr_zero(both));
          f(w * 64 + b, at[bits_in(mine & ((std::uint64_t{1} << b) - 1))]);
          both &= both - 1;
        }
      }
    }
  }

  // Calls f(bit, value) with a reference to the value of every cell of `cells`, bits ascending, to
  // change it; a cell without a value is first given Absent. One pass over the values.
  template <class F>
  void update(const CellBits& cells, F&& f) {
    CellBits all = bits_;
    all.merge(cells);
    const unsigned total = all.count();
    if (total != count_) {
      // Each old value moves to its new rank, from the top down so that a value moves before the
      // one below it takes its place; the new cells start as Absent.
      if (total > capacity_) {
        std::unique_ptr<T[]> grown = std::unique_ptr<T[]>(new T[total]);
        std::size_t i = 0;
        all.for_each([&](unsigned bit) { grown[i++] = bits_.test(bit) ? std::move(values_[rank(bit)]) : Absent; });
        values_ = std::move(grown);
        capacity_ = static_cast<std::uint16_t>(total);
      } else {
        std::size_t to = total, from = count_;
        for (unsigned w = 16; w-- > 0;) {
          std::uint64_t word = all.words[w];
          while (word) {
            const unsigned b = 63u - static_cast<unsigned>(std::countl_zero(word));
            word &= ~(std::uint64_t{1} << b);
            values_[--to] = (bits_.words[w] >> b) & 1u ? std::move(values_[--from]) : Absent;
          }
        }
      }
      bits_ = all;
      count_ = static_cast<std::uint16_t>(total);
      rerank();
    }
    for (unsigned w = 0; w < 16; ++w) {
      std::uint64_t word = cells.words[w];
      while (word) {
        const unsigned b = static_cast<unsigned>(std::countr_zero(word));
        f(w * 64 + b, values_[ranks_[w] + bits_in(bits_.words[w] & ((std::uint64_t{1} << b) - 1))]);
        word &= word - 1;
      }
    }
  }

  // Removes the value of every cell of `cells` for which gone(bit, value) is true; the cells that
  // lost theirs. The values left are packed down in one pass; the array shrinks when it is less
  // than half used.
  template <class P>
  CellBits erase_if(const CellBits& cells, P&& gone) {
    CellBits removed;
    for_each_in(cells, [&](unsigned bit, const T& value) {
      if (gone(bit, value)) removed.set(bit);
    });
    if (!removed.any()) return removed;
    std::size_t to = 0, from = 0;
    bits_.for_each([&](unsigned bit) {
      if (!removed.test(bit)) {
        if (to != from) values_[to] = std::move(values_[from]);
        ++to;
      }
      ++from;
    });
    bits_.remove(removed);
    count_ = static_cast<std::uint16_t>(to);
    rerank();
    if (count_ == 0) {
      values_.reset();
      capacity_ = 0;
    } else if (capacity_ > 2 * count_) {
      std::unique_ptr<T[]> shrunk = std::unique_ptr<T[]>(new T[count_]);
      std::move(values_.get(), values_.get() + count_, shrunk.get());
      values_ = std::move(shrunk);
      capacity_ = count_;
    }
    return removed;
  }

  // The bytes of the value array (on the heap), without the allocator's own overhead.
  std::size_t heap_bytes() const { return std::size_t{capacity_} * sizeof(T); }
  // Checks that the ranks and the count follow the mask, and the array holds them.
  bool consistent() const {
    unsigned before = 0;
    for (unsigned w = 0; w < 16; ++w) {
      if (ranks_[w] != before) return false;
      before += bits_in(bits_.words[w]);
    }
    return before == count_ && count_ <= capacity_ && (capacity_ == 0) == !values_;
  }

 private:
  unsigned rank(unsigned bit) const {
    const unsigned w = bit / 64;
    return ranks_[w] + bits_in(bits_.words[w] & ((std::uint64_t{1} << (bit % 64)) - 1));
  }
  void rerank() {
    unsigned before = 0;
    for (unsigned w = 0; w < 16; ++w) {
      ranks_[w] = static_cast<std::uint16_t>(before);
      before += bits_in(bits_.words[w]);
    }
  }

  CellBits bits_;
  std::array<std::uint16_t, 16> ranks_{};  // per word of the mask, the cells in the words before it
  std::uint16_t count_ = 0;
  std::uint16_t capacity_ = 0;
  std::unique_ptr<T[]> values_;
};

}  // namespace qm::work
