#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/server/web_config.h"
#include "pkg/utils/error.h"

namespace boost::asio::ssl {
class context;
}

namespace brannock::http {
class BasicAuth;
}

namespace brannock::server {

// One loaded web configuration: what the file says, with the TLS context and the basic-auth
// checker made from it. Immutable once made; shared by the connections that use it.
struct WebSettings {
  WebConfig config;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  std::shared_ptr<const http::BasicAuth> auth;     // null: no authentication
};

// Reads the web configuration file and the files it names, and reads them again when any of them
// changes. The check is a stat of each file (its identity, size and modification time), made by
// Refresh at each new connection; a change reloads everything together, and a change that does
// not load (a broken file, a key that does not match its certificate, TLS turned on or off) keeps
// the last good set and logs the error once.
//
// Thread-safe: `mu_` guards every member but `path_`; Refresh and Current may be called from any
// io thread. A reload runs under `mu_`, on the thread of the connection that found the change.
class WebWatch {
 public:
  // Loads the file; an error stops the start-up. "" is the empty configuration.
  static Result<std::unique_ptr<WebWatch>> Load(std::string path);

  // The set in force, after reloading when a file changed.
  std::shared_ptr<const WebSettings> Refresh();
  // The set in force, without looking at the files.
  std::shared_ptr<const WebSettings> Current() const;

  const std::string& path() const { return path_; }

 private:
  struct Stamp {
    bool present = false;
    unsigned long long device = 0, inode = 0;
    long long size = 0, mtime_ns = 0, ctime_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  explicit WebWatch(std::string path) : path_(std::move(path)) {}

  // Reads the file and what it names; the stamps are those of the files read.
  Result<std::shared_ptr<const WebSettings>> LoadSettings(std::vector<std::string>& files,
                                                          std::vector<Stamp>& stamps) const;
  static std::vector<Stamp> StampsOf(const std::vector<std::string>& files);

  const std::string path_;
  mutable std::mutex mu_;
  std::shared_ptr<const WebSettings> current_;
  std::vector<std::string> files_;  // the configuration file first, then the files it names
  std::vector<Stamp> stamps_;       // of files_, as last loaded or last found broken
};

}  // namespace brannock::server
