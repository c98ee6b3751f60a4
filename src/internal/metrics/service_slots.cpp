/*
 * Gives service IDs dense numbers in the order they are first seen: Number adds unknown IDs, while
 * Find only looks them up.
 */
#include "internal/metrics/service_slots.h"

namespace brannock::metrics {

std::uint32_t ServiceSlots::Number(const std::string& id) {
  if (id.empty()) return kNoServiceSlot;
  if (const auto it = numbers_.find(id); it != numbers_.end()) return it->second;
  // Comes after the lookup, so IDs already numbered still resolve once the map is full.
  if (numbers_.size() >= kMax) return kNoServiceSlot;
  const auto number = static_cast<std::uint32_t>(numbers_.size());
  numbers_.emplace(id, number);
  return number;
}

std::uint32_t ServiceSlots::Find(const std::string& id) const {
  const auto it = numbers_.find(id);
  return it == numbers_.end() ? kNoServiceSlot : it->second;
}

}  // namespace brannock::metrics
