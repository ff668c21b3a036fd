// The one ordered dictionary: text keys to values, kept in insertion order (so that encoded
// messages are deterministic), with a hash index once it holds more than a few keys (so that
// decoding n keys costs O(n), never O(n^2)). The property-list, XPC and keyed-archive values use it.
//
// Setting a key that is already there replaces its value in place: the key keeps its first
// position and takes the last value, which is how every decoder here treats a repeated key.
//
// The index hashes keys with a key chosen at random per process, so a peer cannot pick keys that
// all land in one bucket. V may be incomplete where the dictionary type is named (a value type
// that holds dictionaries of itself); it must be complete where members are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ql {

namespace ordered_dict_detail {
// SipHash-1-3 of the key under the process's random key.
uint64_t HashKey(std::string_view key);
}  // namespace ordered_dict_detail

template <typename V>
class OrderedDict {
 public:
  using Entry = std::pair<std::string, V>;
  using key_type = std::string;
  using mapped_type = V;
  using value_type = Entry;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedDict() = default;
  OrderedDict(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& e : entries) Set(e.first, e.second);
  }
  OrderedDict(const OrderedDict& o)
      : entries_(o.entries_), index_(o.index_ ? std::make_unique<Index>(*o.index_) : nullptr) {}
  OrderedDict& operator=(const OrderedDict& o) {
    if (this != &o) {
      entries_ = o.entries_;
      index_ = o.index_ ? std::make_unique<Index>(*o.index_) : nullptr;
    }
    return *this;
  }
  OrderedDict(OrderedDict&&) noexcept = default;
  OrderedDict& operator=(OrderedDict&&) noexcept = default;

  // Replaces the value of an existing key in place, else appends. Returns the stored value.
  V& Set(std::string key, V value) {
    if (V* existing = Find(key)) {
      *existing = std::move(value);
      return *existing;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    if (index_)
      Insert(entries_.size() - 1);
    else if (entries_.size() > kLinearUpTo)
      BuildIndex();
    return entries_.back().second;
  }

  const V* Find(std::string_view key) const {
    if (!index_) {
      for (const auto& e : entries_)
        if (e.first == key) return &e.second;
      return nullptr;
    }
    const size_t mask = index_->slots.size() - 1;
    for (size_t i = size_t(ordered_dict_detail::HashKey(key)) & mask;; i = (i + 1) & mask) {
      uint32_t s = index_->slots[i];
      if (s == 0) return nullptr;
      if (entries_[s - 1].first == key) return &entries_[s - 1].second;
    }
  }
  V* Find(std::string_view key) { return const_cast<V*>(static_cast<const OrderedDict*>(this)->Find(key)); }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  // Removes a key (the others keep their order); false when it was not there. Costs O(n).
  bool Erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != key) continue;
      entries_.erase(it);
      index_.reset();
      if (entries_.size() > kLinearUpTo) BuildIndex();
      return true;
    }
    return false;
  }

  // Room for n entries; the index still grows only with what is stored.
  void Reserve(size_t n) { entries_.reserve(n); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const std::vector<Entry>& Entries() const { return entries_; }
  // The values may change in place; the keys may not (the index is built on them).
  V& ValueAt(size_t i) { return entries_[i].second; }

  // The same keys with equal values in the same order.
  bool operator==(const OrderedDict& o) const { return entries_ == o.entries_; }
  // The same keys with equal values, in any order.
  bool SameEntries(const OrderedDict& o) const {
    if (size() != o.size()) return false;
    for (const auto& [k, v] : entries_) {
      const V* other = o.Find(k);
      if (other == nullptr || !(*other == v)) return false;
    }
    return true;
  }

 private:
  // Up to this many keys a dictionary is searched in order and carries no index.
  static constexpr size_t kLinearUpTo = 8;

  // Open addressing with linear probing; a slot holds entry index + 1, 0 when free. At most half
  // the slots are in use.
  struct Index {
    std::vector<uint32_t> slots;
  };

  void BuildIndex() {
    size_t cap = 16;
    while (cap < entries_.size() * 2) cap *= 2;
    index_ = std::make_unique<Index>();
    index_->slots.assign(cap, 0);
    for (size_t i = 0; i < entries_.size(); ++i) Place(i);
  }
  void Insert(size_t i) {
    if ((entries_.size()) * 2 > index_->slots.size()) {
      BuildIndex();  // doubles, and places entry i with the others
      return;
    }
    Place(i);
  }
  void Place(size_t i) {
    const size_t mask = index_->slots.size() - 1;
    size_t at = size_t(ordered_dict_detail::HashKey(entries_[i].first)) & mask;
    while (index_->slots[at] != 0) at = (at + 1) & mask;
    index_->slots[at] = uint32_t(i + 1);
  }

  std::vector<Entry> entries_;
  // Behind a pointer, so that a small dictionary, and every value that may hold one, stays small.
  std::unique_ptr<Index> index_;
};

}  // namespace ql
