#include "lib/name_table.h"

#include <string.h>

#include "lib/name_hash.h"

namespace kestrel {

namespace {

constexpr size_t entry_overhead = 3;  // the data byte and the length
constexpr size_t fewest_slots = 16;

}

void name_table::clear() {
  pool_.clear();
  slots_.clear();
  count_ = 0;
}

std::string_view name_table::name_at(uint32_t slot) const {
  const char *entry = pool_.data() + (slot - 1);
  // Low byte first: length 300 is stored as 44 and 1, read back as 44 | 1 << 8.
  size_t length = static_cast<unsigned char>(entry[1]) |
                  static_cast<size_t>(static_cast<unsigned char>(entry[2])) << 8;
  return std::string_view(entry + entry_overhead, length);
}

// The slot holding name, or the free slot where it would go.
size_t name_table::slot_of(std::string_view name, uint64_t hash) const {
  // Needs a non-empty table; as at least half the slots stay free, the probe ends.
  size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    uint32_t slot = slots_[i];
    if (slot == 0 || name_at(slot) == name)
      return i;
  }
}

void name_table::grow(size_t slots) {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(slots, 0);
  for (uint32_t slot : old) {
    if (slot != 0)
      slots_[slot_of(name_at(slot), name_hash_fnv1a(name_at(slot)))] = slot;
  }
}

void name_table::reserve(size_t count) {
  size_t slots = fewest_slots;
  // For 100 names, 16 doubles to 256, the first power of two not below 200.
  while (slots < 2 * count)
    slots *= 2;
  if (slots > slots_.size())
    grow(slots);
}

unsigned char *name_table::find(std::string_view name) {
  return const_cast<unsigned char *>(static_cast<const name_table *>(this)->find(name));
}

const unsigned char *name_table::find(std::string_view name) const {
  if (slots_.empty() || name.size() > longest_name)
    return nullptr;
  uint32_t slot = slots_[slot_of(name, name_hash_fnv1a(name))];
  return slot == 0 ? nullptr : reinterpret_cast<const unsigned char *>(&pool_[slot - 1]);
}

std::pair<unsigned char *, bool> name_table::insert(std::string_view name, unsigned char data) {
  if (name.size() > longest_name || pool_.size() + entry_overhead + name.size() >= UINT32_MAX)
    return {nullptr, false};
  if (2 * (count_ + 1) > slots_.size())
    grow(slots_.empty() ? fewest_slots : 2 * slots_.size());
  uint64_t hash = name_hash_fnv1a(name);
  size_t i = slot_of(name, hash);
  if (slots_[i] != 0)
    return {reinterpret_cast<unsigned char *>(&pool_[slots_[i] - 1]), false};
  size_t offset = pool_.size();
  pool_.push_back(static_cast<char>(data));
  pool_.push_back(static_cast<char>(name.size() & 0xff));
  pool_.push_back(static_cast<char>(name.size() >> 8));
  pool_.insert(pool_.end(), name.begin(), name.end());
  slots_[i] = static_cast<uint32_t>(offset + 1);
  count_++;
  return {reinterpret_cast<unsigned char *>(&pool_[offset]), true};
}

}
