#pragma once

#include <expected>
#include <string>
#include <utility>

namespace brannock {

// An error is a value: the message text exactly as the system prints it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// `return Fail("...")` from a function returning Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace brannock
