#include "pkg/http/basic_credentials.h"

#include <cstddef>
#include <cstdint>

namespace brannock::http {

namespace {

constexpr std::string_view kScheme = "basic ";
constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 digit, or -1.
int DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool SchemeMatches(std::string_view text) {
  if (text.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// Standard base64 with padding; CR and LF are skipped. Each group of four holds two to four
// digits, the rest "="; a group with padding ends the text. Bits left over in a short group are
// ignored, as lenient decoders do.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int group[4];
  std::size_t have = 0;  // digits and pads in the current group
  std::size_t pads = 0;  // "=" in the current group
  bool ended = false;    // a padded group has closed the text
  for (const char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (ended) return std::nullopt;
    if (c == '=') {
      if (have < 2) return std::nullopt;
      ++pads;
    } else {
      const int v = DigitValue(c);
      if (v < 0 || pads > 0) return std::nullopt;
      group[have] = v;
    }
    if (++have < 4) continue;
    const std::uint32_t bits = (static_cast<std::uint32_t>(group[0]) << 18) |
                               (static_cast<std::uint32_t>(group[1]) << 12) |
                               (pads < 2 ? static_cast<std::uint32_t>(group[2]) << 6 : 0) |
                               (pads < 1 ? static_cast<std::uint32_t>(group[3]) : 0);
    out.push_back(static_cast<char>(bits >> 16));
    if (pads < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(bits & 0xff));
    ended = pads > 0;
    have = 0;
    pads = 0;
  }
  if (have != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view authorization) {
  if (!SchemeMatches(authorization)) return std::nullopt;
  std::optional<std::string> decoded = DecodeBase64(authorization.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  BasicCredentials credentials;
  credentials.user = decoded->substr(0, colon);
  credentials.password = decoded->substr(colon + 1);
  return credentials;
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string in;
  in.reserve(user.size() + 1 + password.size());
  in.append(user).append(1, ':').append(password);
  std::string out = "Basic ";
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t left = in.size() - i;
    std::uint32_t bits = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (left > 1) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (left > 2) bits |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(bits >> 18) & 63];
    out += kDigits[(bits >> 12) & 63];
    out += left > 1 ? kDigits[(bits >> 6) & 63] : '=';
    out += left > 2 ? kDigits[bits & 63] : '=';
  }
  return out;
}

}  // namespace brannock::http
