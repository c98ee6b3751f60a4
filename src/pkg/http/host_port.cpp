/*
 * Takes "host:port" texts apart, puts them together and words the errors about them. The strict
 * splitter checks colons and brackets and reports the first fault through AddressError, while the
 * loose one looks at the shape alone. Both splitters return copies, so a result outlives the text
 * it came from.
 */
#include "pkg/http/host_port.h"

namespace brannock::http {

std::string AddressError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return std::string(why);
  return "address " + std::string(addr) + ": " + std::string(why);
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t colon = hostport.rfind(':');
  // Catches empty text too, so front() below has a character to read.
  if (colon == std::string_view::npos) return Fail(AddressError(hostport, kMissingPort));
  std::string_view host;
  std::size_t open_from = 0;   // no '[' may follow this index
  std::size_t close_from = 0;  // no ']' may follow this index
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return Fail(AddressError(hostport, "missing ']' in address"));
    }
    if (end + 1 == hostport.size()) return Fail(AddressError(hostport, kMissingPort));
    if (end + 1 != colon) {
      // In "[::1]:80:90" a colon follows the bracket but is not the last one; in "[::1]80" the
      // last colon lies inside the brackets.
      return Fail(AddressError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    // The scans below start past the enclosing pair, yet "[a[b]:80" still fails on its second '['.
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Fail(AddressError(hostport, kTooManyColons));
    }
  }
  if (hostport.find('[', open_from) != std::string_view::npos) {
    return Fail(AddressError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', close_from) != std::string_view::npos) {
    return Fail(AddressError(hostport, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::optional<HostPort> SplitHostPortLoosely(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    // The size test comes first, as it keeps the index after it in range for "[::1]".
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return std::nullopt;
    }
    return HostPort{std::string(hostport.substr(1, close - 1)),
                    std::string(hostport.substr(close + 2))};
  }
  const auto colon = hostport.rfind(':');
  // First and last colon must coincide, so a bare "::1" gives nullopt.
  if (colon == std::string_view::npos || hostport.find(':') != colon) return std::nullopt;
  return HostPort{std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The host must come without brackets: "[::1]" would be wrapped twice.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace brannock::http
