/*
 * Serves web settings that follow the configuration file and the files it names, by comparing stat
 * results. Load builds the first settings or fails outright; later calls to Refresh rebuild them
 * through LoadSettings when a stamp differs, and keep the last good ones if that fails. Settings
 * are handed out as shared pointers to const, so a caller's copy stays valid after a replacement.
 */
#include "internal/server/web_watch.h"

#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>

#include "internal/server/web_tls.h"
#include "pkg/http/basic_auth.h"
#include "pkg/logger/log.h"

namespace brannock::server {

Result<std::unique_ptr<WebWatch>> WebWatch::Load(std::string path) {
  std::unique_ptr<WebWatch> watch(new WebWatch(std::move(path)));
  auto settings = watch->LoadSettings(watch->files_, watch->stamps_);
  if (!settings) return std::unexpected(settings.error());
  watch->current_ = std::move(*settings);
  return watch;
}

std::vector<WebWatch::Stamp> WebWatch::StampsOf(const std::vector<std::string>& files) {
  std::vector<Stamp> stamps;
  for (const std::string& file : files) {
    struct stat st {};
    Stamp stamp;
    if (::stat(file.c_str(), &st) == 0) {
      // Device and inode reveal a file replaced by a rename even when size and modification time
      // match. Times are joined into nanoseconds: 5 s and 20 ns give 5000000020.
      stamp = Stamp{.present = true,
                    .device = st.st_dev,
                    .inode = st.st_ino,
                    .size = st.st_size,
                    .mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                    .ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
    }
    stamps.push_back(stamp);
  }
  return stamps;
}

Result<std::shared_ptr<const WebSettings>> WebWatch::LoadSettings(
    std::vector<std::string>& files, std::vector<Stamp>& stamps) const {
  auto settings = std::make_shared<WebSettings>();
  // The main file is listed first and stays listed when parsing fails, so correcting it can
  // trigger another load.
  files = {path_};
  if (!path_.empty()) {
    // The stamps are taken before the reads: a change while reading shows at the next check.
    auto config = ReadWebConfig(path_);
    if (config) {
      for (std::string& file : config->Files()) files.push_back(std::move(file));
    }
    // Filled before the error return, because Refresh stores the stamps of a failed load too.
    stamps = StampsOf(files);
    if (!config) return std::unexpected(config.error());
    settings->config = std::move(*config);
  }
  if (settings->config.tls_enabled) {
    auto context = NewTlsContext(settings->config.tls);
    if (!context) return std::unexpected(context.error());
    settings->tls = std::move(*context);
  }
  if (!settings->config.users.empty()) {
    auto auth = http::BasicAuth::New(settings->config.users);
    if (!auth) return Fail("basic_auth_users: " + auth.error().message());
    settings->auth = std::move(*auth);
  }
  return settings;
}

std::shared_ptr<const WebSettings> WebWatch::Refresh() {
  // Held through the whole reload, so concurrent callers wait and one change is loaded once.
  std::lock_guard lock(mu_);
  if (path_.empty() || StampsOf(files_) == stamps_) return current_;
  std::vector<std::string> files;
  std::vector<Stamp> stamps;
  auto settings = LoadSettings(files, stamps);
  // A null tls means plain HTTP; swapping one certificate for another passes this test.
  if (settings && ((*settings)->tls != nullptr) != (current_->tls != nullptr)) {
    settings = Fail("tls_server_config: turning TLS on or off takes a restart");
  }
  // Either way the files are not looked at again until they change once more.
  files_ = std::move(files);
  stamps_ = std::move(stamps);
  if (!settings) {
    BLOG_ERROR("Failed to reload web config file {}, keeping the last good one: {}", path_,
               settings.error().message());
    return current_;
  }
  BLOG_INFO("Reloaded web config file {}", path_);
  current_ = std::move(*settings);
  return current_;
}

std::shared_ptr<const WebSettings> WebWatch::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace brannock::server
