// The Authorization header of a request, read as basic auth reads it: whatever it accepts, the
// credentials written back in the canonical form read back as themselves, and the user holds no
// colon (it ends at the first one).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "pkg/http/basic_credentials.h"

namespace {

using brannock::fuzz::Check;
using brannock::http::BasicAuthorization;
using brannock::http::BasicCredentials;
using brannock::http::ParseBasicAuthorization;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const std::optional<BasicCredentials> credentials = ParseBasicAuthorization(header);
  if (!credentials) return 0;
  Check(credentials->user.find(':') == std::string::npos, "the user ends at the first colon");
  Check(credentials->user.size() + credentials->password.size() + 1 <= size,
        "the credentials are no longer than their encoding");
  const std::optional<BasicCredentials> again =
      ParseBasicAuthorization(BasicAuthorization(credentials->user, credentials->password));
  Check(again.has_value() && again->user == credentials->user &&
            again->password == credentials->password,
        "credentials written out read back as themselves");
  return 0;
}
