#pragma once

// HTTP basic authentication against a table of bcrypt hashes. bcrypt is slow on purpose, so the
// hashing runs on worker threads of its own, never on the caller's (an I/O thread), and each
// distinct credential is hashed once and then answered from a bounded cache.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace brannock::http {

struct BasicAuthOptions {
  std::size_t workers = 2;        // threads that run bcrypt; at least 1
  std::size_t max_waiting = 64;   // checks queued for a worker; beyond that a check is kBusy
  std::size_t cache_size = 1024;  // checked credentials remembered (0: none), oldest evicted
};

class BasicAuth {
 public:
  // users: user -> bcrypt hash; an unusable hash is an error naming the user, as
  // `user "NAME": WHY` (the hash itself is not shown). Only the form of a hash is checked here.
  // No bcrypt runs in New, so a reload does not stall the thread that makes the new object.
  static Result<std::shared_ptr<BasicAuth>> New(std::map<std::string, std::string> users,
                                                BasicAuthOptions options = {});

  enum class Verdict { kAllowed, kDenied, kBusy };

  // `authorization`: the Authorization header's value, empty when absent. Calls `done`
  // exactly once: inline when the answer needs no bcrypt (no/ill-formed header, cached),
  // else from a worker thread; kBusy when too many checks wait already.
  // `done` must not throw, and may drop the last reference to this BasicAuth. Checks still
  // queued when the BasicAuth is destroyed get kDenied (from the destroying thread); a check a
  // worker has begun finishes with its real verdict first.
  // Both outcomes are cached, good and bad credentials apart, each up to cache_size, so wrong
  // guesses cannot push a good credential out. An unknown user is hashed against a setting at the
  // highest cost among the users, so its answer takes at least as long as a known user's.
  void Check(std::string_view authorization, std::function<void(Verdict)> done) const;

  // bcrypt computations run so far (cache misses, dummy-hash checks of unknown users included).
  std::uint64_t HashesComputed() const;

  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

 private:
  struct State;
  explicit BasicAuth(std::shared_ptr<State> state);

  // Shared with the worker threads, which keep it alive until they have exited.
  std::shared_ptr<State> state_;
};

}  // namespace brannock::http
