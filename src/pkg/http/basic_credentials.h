#pragma once

// The credentials of an `Authorization: Basic ...` header.

#include <optional>
#include <string>
#include <string_view>

namespace brannock::http {

struct BasicCredentials {
  std::string user;
  std::string password;  // a secret: never log it
};

// Reads "Basic " + base64(user ":" password), the scheme in any case, with exactly one space
// after it. The base64 is the standard alphabet with its "=" padding, strictly: any other
// character (a space included), a missing or misplaced "=", or text after the padding makes the
// header unusable; CR and LF inside are skipped, as MIME line breaks. The user ends at the first
// colon, so a password may hold colons. nullopt when the header is empty or not of this form;
// clients that send such a header are answered as if they sent none.
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view authorization);

// The header value a client sends: "Basic " + base64(user ":" password), padded.
std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace brannock::http
