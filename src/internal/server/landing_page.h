#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/message.h"
#include "pkg/utils/error.h"

namespace brannock::server {

struct LandingPageLinks {
  std::string Address;  // href of the anchor, written as is
  std::string Text;     // label of the anchor
};

struct LandingPageConfig {
  std::string CSS;  // stylesheet placed in the page; empty selects the built-in one
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// The handler of "/": the page rendered once at construction, served unchanged afterwards.
// Read-only after construction, so any number of request tasks may share one without a lock.
class LandingPageHandler {
 public:
  // Exactly "/": 200, "Content-Type" "text/html; charset=UTF-8", the page, whatever the method.
  // Any other path (the "/" route also takes every path no other route takes): the platform's
  // 404 reply.
  void ServeHTTP(http::Response& w, const http::Request& r) const;

 private:
  friend Result<LandingPageHandler> NewLandingPage(LandingPageConfig c);
  explicit LandingPageHandler(std::string page) : landingPage_(std::move(page)) {}

  std::string landingPage_;
};

// Renders the page from the built-in template named "landingPage". Values are inserted exactly
// as given, with no HTML escaping. Returns the template's parse or execution error, which the
// built-in template does not produce.
Result<LandingPageHandler> NewLandingPage(LandingPageConfig c);

// The template engine behind NewLandingPage, for a template `text` named "landingPage" over `c`.
// It knows a small part of the usual text/template language:
//   {{.Field}}                 the text of Name, CSS or Version, or inside a range of Address or
//                              Text of the current link
//   {{range .Links}}...{{end}} the enclosed part once per link, in order
//   {{/* comment */}}          nothing
// "{{- " trims the white space before an action and " -}}" the white space after it.
Result<std::string> RenderLandingPage(std::string_view text, const LandingPageConfig& c);

}  // namespace brannock::server
