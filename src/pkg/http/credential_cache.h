#pragma once

// A bounded set of credential digests, the least recently used evicted first. Not thread-safe:
// its owner locks around it.

#include <array>
#include <cstddef>
#include <cstring>
#include <list>
#include <unordered_map>

namespace brannock::http {

// A keyed digest of a (user, password) pair; the pair itself is never stored.
using CredentialDigest = std::array<unsigned char, 32>;

class CredentialCache {
 public:
  explicit CredentialCache(std::size_t capacity) : capacity_(capacity) {}

  // Whether `digest` is held; a hit makes it the most recently used.
  bool Contains(const CredentialDigest& digest);

  // Adds `digest` (or refreshes it), evicting the least recently used beyond the capacity.
  void Insert(const CredentialDigest& digest);

  std::size_t size() const { return order_.size(); }

 private:
  struct DigestHash {
    std::size_t operator()(const CredentialDigest& digest) const {
      std::size_t h;  // the digest is uniformly random already
      std::memcpy(&h, digest.data(), sizeof h);
      return h;
    }
  };

  std::size_t capacity_;
  std::list<CredentialDigest> order_;  // most recently used first
  std::unordered_map<CredentialDigest, std::list<CredentialDigest>::iterator, DigestHash> index_;
};

}  // namespace brannock::http
