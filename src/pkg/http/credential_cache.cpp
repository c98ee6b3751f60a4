/*
 * Pairs a recency list with a hash index of iterators into it; both must change together.
 */
#include "pkg/http/credential_cache.h"

namespace brannock::http {

bool CredentialCache::Contains(const CredentialDigest& digest) {
  const auto it = index_.find(digest);
  if (it == index_.end()) return false;
  // Splicing relinks the node, so the iterator held in index_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return true;
}

void CredentialCache::Insert(const CredentialDigest& digest) {
  if (capacity_ == 0) return;
  if (Contains(digest)) return;
  order_.push_front(digest);
  index_.emplace(digest, order_.begin());
  if (order_.size() > capacity_) {
    index_.erase(order_.back());
    order_.pop_back();
  }
}

}  // namespace brannock::http
