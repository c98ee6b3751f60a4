#pragma once

// "host:port" texts: splitting (two strictnesses, for two kinds of input), joining, and the text of
// an address error. The error texts are those of Go's net package, which operators know from the
// messages of comparable services.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace brannock::http {

struct HostPort {
  std::string host;  // brackets removed
  std::string port;  // may be empty
};

// "address <addr>: <why>", or <why> alone when `addr` is empty.
std::string AddressError(std::string_view addr, std::string_view why);

// Splits "host:port", "[host]:port" or ":port" strictly: the port is what follows the last colon;
// a host that holds a colon must be in brackets, which must close right before that colon, and
// no other bracket may appear. Errors (each after "address <hostport>: "): "missing port in
// address", "too many colons in address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address". Go's net.SplitHostPort.
Result<HostPort> SplitHostPort(std::string_view hostport);

// Splits by shape alone: "[host]:port" with anything after the colon, or "host:port" with exactly
// one colon; nullopt for any other text. A stray bracket stays in its part. For lists that are
// matched against, not dialled (NO_PROXY entries), where a text of another shape is a host name.
std::optional<HostPort> SplitHostPortLoosely(std::string_view hostport);

// "host:port", the host in brackets when it holds a colon (an IPv6 address): "127.0.0.1:9053",
// "[::1]:9053", and ":9053" for an empty host.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace brannock::http
