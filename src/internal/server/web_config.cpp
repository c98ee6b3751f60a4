/*
 * Turns the YAML text of a web configuration into a WebConfig and refuses keys it does not know.
 * EachKey walks one mapping and hands each key to a reader: ReadTopKey picks the section, and the
 * section's readers convert the values through Text, Bool, Texts, Lookup and ReadNames. They all
 * fill the one WebConfig that ParseWebConfig owns, and the first error ends the walk, so a caller
 * gets a whole configuration or none. Rules that span several keys wait for CheckTls after the
 * walk, because keys may come in any order; it also makes file paths relative to the
 * configuration's directory and decides whether TLS is on.
 */
#include "internal/server/web_config.h"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "internal/exporter/config_file.h"
#include "pkg/yaml/node.h"
#include "pkg/yaml/resolve.h"

namespace brannock::server {
namespace {

using yaml::Node;
using yaml::NodeKind;

// Go's cipher suite names (those crypto/tls.CipherSuites lists) and OpenSSL's. The TLS 1.3 suites
// are accepted and, as in Go, change nothing (no OpenSSL name): TLS 1.3 always offers its own
// three.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kCiphers = {{
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

// ReadNames matches the first name of a pair and stores the second in curve_preferences.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves = {{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

// Read in both directions: Lookup goes from name to version, TlsVersionName from version to name.
// CheckTls compares versions with >, so the enumerators must rise from oldest to newest.
constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersions = {{
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
}};

constexpr std::array<std::pair<std::string_view, ClientAuth>, 6> kClientAuths = {{
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"RequireClientCert", ClientAuth::kRequireAnyClientCert},  // the toolkit's older name
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

// The headers a configuration may set, with the values each accepts (any when none are listed).
struct AllowedHeader {
  std::string_view name;
  std::vector<std::string_view> values;
};
// Built once, on the first call, since the vectors inside rule out a constexpr table like those
// above. ReadHeader matches names and values exactly, case included.
const std::array<AllowedHeader, 5>& AllowedHeaders() {
  static const std::array<AllowedHeader, 5> kHeaders = {{
      {"Strict-Transport-Security", {}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-XSS-Protection", {}},
      {"Content-Security-Policy", {}},
  }};
  return kHeaders;
}

// Follows a chain of aliases to the node it ends at. The result is null when the input or the last
// alias target is null, which IsNull then treats like an explicit null.
const Node* Deref(const Node* node) {
  while (node != nullptr && node->kind == NodeKind::kAlias) node = node->alias;
  return node;
}

// Expects a node that went through Deref: an alias to a null value is not a scalar, so it would
// count as not null here.
bool IsNull(const Node* node) {
  return node == nullptr || (node->kind == NodeKind::kScalar &&
                             yaml::Resolve(*node).type == yaml::Resolved::Type::kNull);
}

// Names the YAML type for error messages. Mappings and sequences get fixed names; a scalar has to
// be resolved first, because its type depends on its content.
std::string KindName(const Node& node) {
  switch (node.kind) {
    case NodeKind::kMapping:
      return "!!map";
    case NodeKind::kSequence:
      return "!!seq";
    default:
      return yaml::ShortTag(yaml::Resolve(node).tag);
  }
}

// "line 3: tls_server_config.min_version: <what>"
std::unexpected<Error> At(const Node& node, std::string_view key, std::string_view what) {
  return Fail("line " + std::to_string(node.line) + ": " + std::string(key) + ": " +
              std::string(what));
}

// A null reads as the empty string, so a key written without a value counts as unset for the
// callers that test for empty. A scalar that resolves to another type, such as a number used as a
// user name, is accepted and keeps the node's own text instead of being reformatted.
Result<std::string> Text(const Node* node, std::string_view key) {
  node = Deref(node);
  if (IsNull(node)) return std::string();
  if (node->kind != NodeKind::kScalar) {
    return At(*node, key, "cannot unmarshal " + KindName(*node) + " into string");
  }
  const yaml::Resolved resolved = yaml::Resolve(*node);
  if (resolved.fatal) return At(*node, key, *resolved.fatal);
  return resolved.type == yaml::Resolved::Type::kString ? resolved.text : node->value;
}

// A null reads as false. Other values must resolve to a boolean; the message quotes a scalar's
// text but not a mapping or sequence, so a text value maybe ends in "`maybe` into bool".
Result<bool> Bool(const Node* node, std::string_view key) {
  node = Deref(node);
  if (IsNull(node)) return false;
  const bool scalar = node->kind == NodeKind::kScalar;
  if (scalar) {
    const yaml::Resolved resolved = yaml::Resolve(*node);
    if (resolved.type == yaml::Resolved::Type::kBool) return resolved.boolean;
  }
  return At(*node, key,
            "cannot unmarshal " + KindName(*node) + (scalar ? " `" + node->value + "`" : "") +
                " into bool");
}

// Needs a real sequence: a single scalar is refused, not taken as a list of one. A null gives an
// empty list, while a null item inside the list becomes an empty string. An item's own error
// carries that item's line.
Result<std::vector<std::string>> Texts(const Node* node, std::string_view key) {
  node = Deref(node);
  std::vector<std::string> out;
  if (IsNull(node)) return out;
  if (node->kind != NodeKind::kSequence) {
    return At(*node, key, "cannot unmarshal " + KindName(*node) + " into []string");
  }
  for (const Node* item : node->children) {
    auto text = Text(item, key);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Visits each key of a mapping (null: none) with its value; a key given twice is an error, as
// in a strict decode.
Result<void> EachKey(const Node* node, std::string_view key, std::string_view type,
                     const std::function<Result<void>(const Node& key_node, const std::string&,
                                                      const Node*)>& visit) {
  node = Deref(node);
  if (IsNull(node)) return {};
  if (node->kind != NodeKind::kMapping) {
    return At(*node, key, "cannot unmarshal " + KindName(*node) + " into " + std::string(type));
  }
  std::set<std::string> seen;
  // Children alternate between key and value: index 0 is a key, 1 its value, 2 the next key. The
  // bound i + 1 keeps the value's index in range.
  for (std::size_t i = 0; i + 1 < node->children.size(); i += 2) {
    const Node* key_node = Deref(node->children[i]);
    auto name = Text(key_node, key);
    if (!name) return std::unexpected(name.error());
    // Duplicates are compared by the text of the key, so a plain 1 and a quoted "1" are the same
    // key.
    if (!seen.insert(*name).second) {
      return At(*key_node, key, "key \"" + *name + "\" already set in map");
    }
    // The value is passed on as it stands, possibly an alias, so each reader has to dereference it
    // before use. The first failing visit stops the walk.
    if (auto visited = visit(*key_node, *name, node->children[i + 1]); !visited) return visited;
  }
  return {};
}

std::string Join(std::string_view parent, std::string_view child) {
  return parent.empty() ? std::string(child) : std::string(parent) + "." + std::string(child);
}

template <class T, std::size_t N>
Result<T> Lookup(const std::array<std::pair<std::string_view, T>, N>& table, const Node* node,
                 std::string_view key, std::string_view unknown) {
  auto name = Text(node, key);
  if (!name) return std::unexpected(name.error());
  for (const auto& [text, value] : table) {
    if (text == *name) return value;
  }
  return At(*Deref(node), key, std::string(unknown) + ": " + *name);
}

// A list of Go names, each looked up in `table` and its OpenSSL name appended to `out` (an empty
// one stands for a name that is accepted and changes nothing).
template <std::size_t N>
Result<void> ReadNames(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                       const Node* node, std::string_view key, std::string_view unknown,
                       std::vector<std::string>& out) {
  auto names = Texts(node, key);
  if (!names) return std::unexpected(names.error());
  // Names are appended in the order given. TLS_AES_128_GCM_SHA256 followed by
  // TLS_RSA_WITH_AES_128_CBC_SHA leaves just AES128-SHA in `out`, because the first has an empty
  // second name.
  for (const std::string& name : *names) {
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const auto& entry) { return entry.first == name; });
    if (it == table.end()) return At(*Deref(node), key, std::string(unknown) + ": " + name);
    if (!it->second.empty()) out.emplace_back(it->second);
  }
  return {};
}

// One key of tls_server_config.
Result<void> ReadTlsKey(const Node& key_node, const std::string& name, const Node* value,
                        WebTlsConfig& tls) {
  // The dotted path that errors about the value show; an unknown key is reported under the section
  // name instead.
  const std::string key = Join("tls_server_config", name);
  const auto text = [&](std::string& out) -> Result<void> {
    auto read = Text(value, key);
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
  };
  // Stores a successful result in a field of whatever type the reader returns. On an error the
  // field keeps its earlier value and the error travels up through EachKey.
  const auto assign = [](auto& out, auto read) -> Result<void> {
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
  };
  if (name == "cert") return text(tls.cert);
  if (name == "key") return text(tls.key);
  if (name == "client_ca") return text(tls.client_ca);
  if (name == "cert_file") return text(tls.cert_file);
  if (name == "key_file") return text(tls.key_file);
  if (name == "client_ca_file") return text(tls.client_ca_file);
  if (name == "client_auth_type") {
    // Checked before Lookup, which would refuse a null as an unknown name: client_auth_type
    // without a value keeps the default policy. The version keys below have no such check, so
    // there a missing value is an error.
    if (IsNull(Deref(value))) return {};
    return assign(tls.client_auth, Lookup(kClientAuths, value, key, "invalid ClientAuth"));
  }
  if (name == "client_allowed_sans") return assign(tls.client_allowed_sans, Texts(value, key));
  if (name == "min_version") {
    return assign(tls.min_version, Lookup(kVersions, value, key, "unknown TLS version"));
  }
  if (name == "max_version") {
    return assign(tls.max_version, Lookup(kVersions, value, key, "unknown TLS version"));
  }
  if (name == "cipher_suites") {
    return ReadNames(kCiphers, value, key, "unknown cipher", tls.cipher_suites);
  }
  if (name == "curve_preferences") {
    return ReadNames(kCurves, value, key, "unknown curve", tls.curve_preferences);
  }
  if (name == "prefer_server_cipher_suites") {
    return assign(tls.prefer_server_cipher_suites, Bool(value, key));
  }
  return At(key_node, "tls_server_config", "field " + name + " not found in type web.TLSConfig");
}

Result<void> ReadHeader(const Node& key_node, const std::string& name, const Node* value,
                        WebConfig& config) {
  const std::string key = "http_server_config.headers." + name;
  const auto& allowed = AllowedHeaders();
  // An exact match, so x-frame-options is refused although HTTP itself ignores the case of header
  // names.
  const auto it = std::find_if(allowed.begin(), allowed.end(),
                               [&](const AllowedHeader& h) { return h.name == name; });
  if (it == allowed.end()) {
    return At(key_node, "http_server_config.headers",
              "HTTP header \"" + name + "\" can not be configured");
  }
  auto text = Text(value, key);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return {};  // unset
  // An empty list of values means that anything goes. X-Frame-Options with DENY fails here, and
  // the message ends in "expected one of: deny, sameorigin".
  if (!it->values.empty() &&
      std::find(it->values.begin(), it->values.end(), *text) == it->values.end()) {
    std::string expected;
    for (std::string_view v : it->values)
      expected += (expected.empty() ? "" : ", ") + std::string(v);
    return At(*Deref(value), key, "invalid value \"" + *text + "\", expected one of: " + expected);
  }
  // A header is added at most once, since EachKey has already refused repeated keys.
  config.headers.emplace_back(name, std::move(*text));
  return {};
}

Result<void> ReadHttpKey(const Node& key_node, const std::string& name, const Node* value,
                         WebConfig& config) {
  if (name == "http2") {
    // A null reads as false, so http2 without a value turns it off.
    auto on = Bool(value, "http_server_config.http2");
    if (!on) return std::unexpected(on.error());
    config.http2 = *on;
    return {};
  }
  if (name == "headers") {
    return EachKey(value, "http_server_config.headers", "map[string]string",
                   [&](const Node& k, const std::string& header, const Node* v) {
                     return ReadHeader(k, header, v, config);
                   });
  }
  return At(key_node, "http_server_config", "field " + name + " not found in type web.HTTPConfig");
}

Result<void> ReadUser(const std::string& user, const Node* value, WebConfig& config) {
  auto hash = Text(value, "basic_auth_users." + user);
  if (!hash) return std::unexpected(hash.error());
  // EachKey refuses a user given twice, so this assignment does not overwrite an earlier entry.
  config.users[user] = std::move(*hash);
  return {};
}

// Sends each section to its reader. A section without a value visits no keys and leaves its part
// of the configuration at the defaults. The lambdas may capture by reference because EachKey calls
// them before it returns.
Result<void> ReadTopKey(const Node& key_node, const std::string& name, const Node* value,
                        WebConfig& config) {
  if (name == "tls_server_config") {
    return EachKey(value, name, "web.TLSConfig",
                   [&](const Node& k, const std::string& key, const Node* v) {
                     return ReadTlsKey(k, key, v, config.tls);
                   });
  }
  if (name == "http_server_config") {
    return EachKey(value, name, "web.HTTPConfig",
                   [&](const Node& k, const std::string& key, const Node* v) {
                     return ReadHttpKey(k, key, v, config);
                   });
  }
  if (name == "basic_auth_users") {
    return EachKey(value, name, "map[string]string",
                   [&](const Node&, const std::string& user, const Node* v) {
                     return ReadUser(user, v, config);
                   });
  }
  return At(key_node, "web config", "field " + name + " not found in type web.Config");
}

// Joins a relative path to `dir`: "/etc/web" and "cert.pem" give "/etc/web/cert.pem", and "/"
// gives "/cert.pem" without a doubled slash. An empty path must stay empty, because CheckTls reads
// that as a file that was not named.
std::string InDir(std::string_view dir, const std::string& path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return std::string(dir) + (dir.back() == '/' ? "" : "/") + path;
}

// The checks across keys, once every key is read.
Result<void> CheckTls(WebConfig& config, std::string_view dir) {
  WebTlsConfig& tls = config.tls;
  tls.cert_file = InDir(dir, tls.cert_file);
  tls.key_file = InDir(dir, tls.key_file);
  tls.client_ca_file = InDir(dir, tls.client_ca_file);
  const bool has_ca = !tls.client_ca_file.empty() || !tls.client_ca.empty();
  // Any certificate, key, CA or client policy counts as asking for TLS, so a key_file alone ends
  // in the missing cert error below instead of being ignored. Versions, ciphers, curves and
  // client_allowed_sans do not turn TLS on by themselves, and without TLS the checks below are
  // skipped.
  config.tls_enabled = !tls.cert_file.empty() || !tls.cert.empty() || !tls.key_file.empty() ||
                       !tls.key.empty() || has_ca || tls.client_auth != ClientAuth::kNoClientCert;
  if (!config.tls_enabled) return {};
  if (tls.cert_file.empty() && tls.cert.empty()) {
    return Fail("tls_server_config: missing one of cert or cert_file");
  }
  if (tls.key_file.empty() && tls.key.empty()) {
    return Fail("tls_server_config: missing one of key or key_file");
  }
  // Equal bounds are allowed: TLS12 for both admits that one version.
  if (tls.min_version > tls.max_version) {
    return Fail("tls_server_config: min_version " + std::string(TlsVersionName(tls.min_version)) +
                " is above max_version " + std::string(TlsVersionName(tls.max_version)));
  }
  const ClientAuth auth = tls.client_auth;
  // A CA without a policy would never be used, so it is refused; the check after it covers the
  // reverse, a policy that verifies with no CA to verify against.
  if (has_ca && auth == ClientAuth::kNoClientCert) {
    return Fail("tls_server_config: client CA's have been configured without a Client Auth Policy");
  }
  const bool verifies = auth == ClientAuth::kVerifyClientCertIfGiven ||
                        auth == ClientAuth::kRequireAndVerifyClientCert;
  if (verifies && !has_ca) {
    return Fail(
        "tls_server_config.client_auth_type: verifying client certificates needs client_ca_file "
        "or client_ca");
  }
  // Names can be matched only if the client has to present a certificate. Under RequestClientCert
  // or VerifyClientCertIfGiven it may send none, so those policies are refused along with
  // NoClientCert.
  if (!tls.client_allowed_sans.empty() && auth != ClientAuth::kRequireAnyClientCert &&
      auth != ClientAuth::kRequireAndVerifyClientCert) {
    return Fail(
        "tls_server_config.client_allowed_sans: requires client_auth_type to be one of "
        "RequireAnyClientCert or RequireAndVerifyClientCert");
  }
  return {};
}

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole run. A value
// outside the table gives an empty view.
std::string_view TlsVersionName(TlsVersion version) {
  for (const auto& [name, value] : kVersions) {
    if (value == version) return name;
  }
  return "";
}

// Lists the files that are named, in the order certificate, key, client CA; material given inline
// has no file and is left out. After ParseWebConfig the paths are already joined to the
// configuration's directory.
std::vector<std::string> WebConfig::Files() const {
  std::vector<std::string> files;
  for (const std::string* f : {&tls.cert_file, &tls.key_file, &tls.client_ca_file}) {
    if (!f->empty()) files.push_back(*f);
  }
  return files;
}

Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view dir) {
  auto doc = yaml::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  WebConfig config;
  // An empty document has no root and keeps the defaults, but still passes through CheckTls, which
  // sets tls_enabled.
  if (doc->root() != nullptr) {
    auto read = EachKey(doc->root(), "web config", "web.Config",
                        [&](const Node& k, const std::string& key, const Node* v) {
                          return ReadTopKey(k, key, v, config);
                        });
    if (!read) return std::unexpected(read.error());
  }
  if (auto checked = CheckTls(config, dir); !checked) return std::unexpected(checked.error());
  return config;
}

Result<WebConfig> ReadWebConfig(const std::string& path) {
  auto content = exporter::ReadConfigFile(path);
  if (!content) return std::unexpected(content.error());
  // Relative paths count from the configuration file's directory. "/etc/web/w.yml" gives
  // "/etc/web"; "w.yml" has no slash and gives an empty directory, which leaves the paths relative
  // to the working directory. For "/w.yml" the slash is at 0 and the cut is empty too, so "/" is
  // passed instead to keep the root directory.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  return ParseWebConfig(*content, slash == 0 ? "/" : dir);
}

}  // namespace brannock::server
