/*
 * Checks the landing page at two levels: the handler made by NewLandingPage, and
 * RenderLandingPage, which expands template text against a LandingPageConfig. The handler tests
 * build a config with ServiceConfig, turn it into a handler with MakePage and send requests
 * through Serve, then search the returned body. The renderer tests are tables of template text
 * with the exact output or the exact error message expected.
 */
#include "internal/server/landing_page.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brannock::server {
namespace {

// Counts matches that do not overlap, since the search resumes behind each match: "aa" occurs once
// in "aaa". The needle must not be empty, or the search would never move on.
std::size_t Count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Sets target and path to the same text, as for a request without a query string. Each call starts
// from a fresh response, so nothing carries over between requests.
http::Response Serve(const LandingPageHandler& page, std::string method, std::string path) {
  http::Request request;
  request.method = std::move(method);
  request.target = request.path = std::move(path);
  http::Response response;
  page.ServeHTTP(response, request);
  return response;
}

LandingPageConfig ServiceConfig(std::string metrics_path = "/metrics") {
  return {.CSS = "",
          .Name = "brannock",
          .Links = {{.Address = std::move(metrics_path), .Text = "Metrics"}},
          .Version = "1.4.2"};
}

// Uses EXPECT_ because ASSERT_ returns without a value and so works only in functions returning
// void.
LandingPageHandler MakePage(LandingPageConfig c) {
  auto page = NewLandingPage(std::move(c));
  EXPECT_TRUE(page.has_value()) << page.error().message();
  return *page;
}

TEST(LandingPageTest, RendersTheDocumentInOrder) {
  // "&" in the metrics path must reach the browser as is: no entity is substituted.
  const std::string page = Serve(MakePage(ServiceConfig("/metrics?a=1&b=2")), "GET", "/").body;

  const std::string_view in_order[] = {
      "<!DOCTYPE html>",
      "<html>",
      "<head>",
      R"(<meta charset="UTF-8">)",
      R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)",
      R"(<link rel="icon" type="image/x-icon" href="/favicon.ico">)",
      "<title>brannock</title>",
      "<style>",
      "</style>",
      "</head>",
      "<body>",
      "<h1>brannock</h1>",
      "<ul>",
      R"(<li><a href="/metrics?a=1&b=2">Metrics</a></li>)",
      "</ul>",
      R"(<p class="version">Version: 1.4.2</p>)",
      "</body>",
      "</html>",
  };
  // Each search starts where the previous match ended, so a part that is present but too early
  // counts as missing.
  std::size_t at = 0;
  for (std::string_view part : in_order) {
    const std::size_t found = page.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << page;
    at = found + part.size();
  }
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  // Once in the title and once in the heading. The built-in stylesheet is part of this page too,
  // so the name must not occur there.
  EXPECT_EQ(Count(page, "brannock"), 2u);
  EXPECT_EQ(Count(page, "<li>"), 1u);
  EXPECT_EQ(Count(page, "&amp;"), 0u);
}

TEST(LandingPageTest, ListsEveryLinkInOrder) {
  LandingPageConfig c = ServiceConfig();
  c.Links = {{"/a", "First"}, {"/b", "Second"}, {"/c", "Third"}};
  const std::string page = Serve(MakePage(c), "GET", "/").body;
  // The three results are compared without checking each for npos. npos is the largest value, so
  // once third is known to be found, first < second < third also proves that the other two were.
  const auto first = page.find(R"(<a href="/a">First</a>)");
  const auto second = page.find(R"(<a href="/b">Second</a>)");
  const auto third = page.find(R"(<a href="/c">Third</a>)");
  ASSERT_NE(third, std::string::npos) << page;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  // MakePage took a copy of c, so it can be changed and used again here.
  c.Links.clear();
  EXPECT_EQ(Count(Serve(MakePage(c), "GET", "/").body, "<li>"), 0u);
}

TEST(LandingPageTest, EmptyStylesheetSelectsTheBuiltInOne) {
  const std::string built_in = Serve(MakePage(ServiceConfig()), "GET", "/").body;
  // A few strings typical of the built-in stylesheet stand for the whole of it, so other parts can
  // change without touching this test.
  for (std::string_view trait : {"linear-gradient(45deg, #6e7dff, #00b5e2", "@keyframes",
                                 "@media (max-width: 768px)", "backdrop-filter: blur("}) {
    EXPECT_NE(built_in.find(trait), std::string::npos) << trait;
  }

  LandingPageConfig c = ServiceConfig();
  c.CSS = "body { color: red; }";
  const std::string custom = Serve(MakePage(c), "GET", "/").body;
  // The custom text goes in unchanged straight after the opening tag; the next check shows that it
  // replaces the built-in stylesheet and is not added to it.
  EXPECT_NE(custom.find("<style>\nbody { color: red; }\n"), std::string::npos) << custom;
  EXPECT_EQ(custom.find("#6e7dff"), std::string::npos);
}

TEST(LandingPageTest, ServesTheSameBytesForRootWhateverTheMethod) {
  // One handler answers all the requests, so this also shows that serving a request does not alter
  // the page for the next.
  const LandingPageHandler page = MakePage(ServiceConfig());
  const http::Response first = Serve(page, "GET", "/");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "text/html; charset=UTF-8");
  for (const char* method : {"GET", "POST", "HEAD", "DELETE"}) {
    const http::Response again = Serve(page, method, "/");
    EXPECT_EQ(again.status, 200) << method;
    EXPECT_EQ(again.body, first.body) << method;
  }
}

TEST(LandingPageTest, AnyOtherPathIsNotFound) {
  const LandingPageHandler page = MakePage(ServiceConfig());
  // The path is compared as it stands: "//" is not shortened and "%2F" is not decoded, so neither
  // counts as the root.
  for (const char* path : {"/index.html", "/metrics/", "/favicon.ico/", "//", "/%2F"}) {
    const http::Response response = Serve(page, "GET", path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "404 page not found\n") << path;
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff") << path;
  }
}

TEST(RenderLandingPageTest, RendersActions) {
  const LandingPageConfig c = {.CSS = "css",
                               .Name = "{{.Version}}",  // values are never read as template text
                               .Links = {{"/x?a=<b>&c", "X"}, {"/y", "Y"}},
                               .Version = "v1"};
  // Inside a range the dot is the current link, so .Address and .Text are looked up there. A "-"
  // next to the braces removes the white space on that side, newlines included: in the list case
  // the break before {{- range and the one before {{- end vanish, while the one after the range
  // action is repeated for each link. The "<b>&c" of the address comes out unescaped.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"{{.CSS}}|{{ .Version }}|{{.Name}}", "css|v1|{{.Version}}"},
      {"{{range .Links}}[{{.Address}} {{.Text}}]{{end}}", "[/x?a=<b>&c X][/y Y]"},
      {"a  {{- .Version -}}  b", "av1b"},
      {"<ul>\n  {{- range .Links}}\n  <li>{{.Text}}</li>\n  {{- end}}\n</ul>",
       "<ul>\n  <li>X</li>\n  <li>Y</li>\n</ul>"},
      {"{{/* a note */}}x", "x"},
  };
  for (const auto& tc : cases) {
    auto out = RenderLandingPage(tc.text, c);
    ASSERT_TRUE(out.has_value()) << tc.text << ": " << out.error().message();
    EXPECT_EQ(*out, tc.want) << tc.text;
  }
}

TEST(RenderLandingPageTest, ReportsParseAndExecutionErrors) {
  const LandingPageConfig c = ServiceConfig();
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"a\n{{.Name", "template: landingPage:2: unclosed action"},
      {"{{end}}", "template: landingPage:1: unexpected {{end}}"},
      {"{{range .Links}}\n\n", "template: landingPage:3: unexpected EOF"},
      {"{{printf \"x\"}}", "template: landingPage:1: unsupported action {{printf \"x\"}}"},
      {"{{range Links}}{{end}}", "template: landingPage:1: bad range {{range Links}}"},
      {"\n{{.Missing}}",
       "template: landingPage:2: executing \"landingPage\" at <.Missing>: can't evaluate field "
       "Missing in type LandingPageConfig"},
      {"{{range .Links}}{{.Name}}{{end}}",
       "template: landingPage:1: executing \"landingPage\" at <.Name>: can't evaluate field Name "
       "in type LandingPageLinks"},
      {"{{range .Name}}{{end}}",
       "template: landingPage:1: executing \"landingPage\" at <.Name>: range can't iterate over "
       "Name"},
      {"{{.Links}}",
       "template: landingPage:1: executing \"landingPage\" at <.Links>: can't print a list"},
  };
  for (const auto& tc : cases) {
    auto out = RenderLandingPage(tc.text, c);
    // *out is read only if the assertion fails, that is, when there is a value to print.
    ASSERT_FALSE(out.has_value()) << tc.text << " gave " << *out;
    EXPECT_EQ(out.error().message(), tc.error) << tc.text;
  }
}

}  // namespace
}  // namespace brannock::server
