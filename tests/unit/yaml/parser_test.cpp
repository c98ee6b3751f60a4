/*
 * Checks the stage before decoding: Parse and ParseFd turn text into a document whose root is a
 * tree of nodes with kind, style, tag, line and alias links. Only the first document of a stream
 * is read, and a stream without one gives a null root. The error tables fix the message texts word
 * for word, line numbers included.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pkg/yaml/node.h"

namespace brannock::yaml {
namespace {

// The unclosed bracket after the second --- would be a syntax error if it were read, so success
// here also shows that parsing stops at the end of the first document.
TEST(ParseTest, BuildsTheTreeOfTheFirstDocument) {
  auto doc = Parse(
      "# settings\n"
      "plain: 0x10\n"
      "quoted: 'it''s'\n"
      "tagged: !!int \"2\"\n"
      "list: &items [a, *items]\n"
      "---\n"
      "second: [unclosed\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const Node* root = doc->root();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->kind, NodeKind::kMapping);
  // A mapping stores its keys and values alternately: four pairs make eight children, and the
  // value of pair n, counted from 0, is at 2n + 1.
  ASSERT_EQ(root->children.size(), 8u);

  const Node& plain = *root->children[1];
  EXPECT_EQ(plain.value, "0x10");
  EXPECT_TRUE(plain.implicit);
  EXPECT_EQ(plain.style, ScalarStyle::kPlain);
  EXPECT_EQ(plain.line, 2);

  const Node& quoted = *root->children[3];
  EXPECT_EQ(quoted.value, "it's");
  EXPECT_FALSE(quoted.implicit);
  EXPECT_EQ(quoted.style, ScalarStyle::kSingleQuoted);

  const Node& tagged = *root->children[5];
  // The !! shorthand is stored expanded to the full tag, so code that compares tags must use the
  // long form.
  EXPECT_EQ(tagged.tag, "tag:yaml.org,2002:int");
  EXPECT_EQ(tagged.value, "2");

  // The alias inside the anchored sequence points back at the sequence itself.
  const Node& list = *root->children[7];
  ASSERT_EQ(list.kind, NodeKind::kSequence);
  ASSERT_EQ(list.children.size(), 2u);
  EXPECT_EQ(list.children[1]->kind, NodeKind::kAlias);
  EXPECT_EQ(list.children[1]->value, "items");
  // The alias holds a pointer to its target and not a copy, so this tree contains a cycle. Code
  // that follows aliases needs its own guard against endless recursion.
  EXPECT_EQ(list.children[1]->alias, &list);
}

// A null root means no document at all, while a bare --- gives a scalar node. The decoder tests
// depend on the difference: the first changes nothing, the second zeroes the target.
TEST(ParseTest, TellsAnEmptyStreamFromAnEmptyDocument) {
  for (const char* text : {"", "\n\n", "# only a comment\n"}) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(doc->root(), nullptr) << text;
  }
  for (const char* text : {"---\n", "--- ~\n", "# c\n---\n..."}) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    ASSERT_NE(doc->root(), nullptr) << text;
    EXPECT_EQ(doc->root()->kind, NodeKind::kScalar) << text;
  }
}

TEST(ParseTest, ReportsSyntaxErrorsWithYamlV2Texts) {
  // Scanner errors name the 1-based line; parser errors name libyaml's 0-based line, as yaml.v2
  // does; a problem on the first line names none.
  const std::pair<std::string, std::string> cases[] = {
      {"a: b: c", "yaml: mapping values are not allowed in this context"},
      {"a:\n  b: c: d", "yaml: line 2: mapping values are not allowed in this context"},
      {"a: 1\n b: 2", "yaml: line 2: mapping values are not allowed in this context"},
      {"a: @b", "yaml: found character that cannot start any token"},
      {"a:\n\tb: c", "yaml: line 2: found character that cannot start any token"},
      {"a:\n  - b\n c: d", "yaml: line 2: did not find expected key"},
      {"- a\nb: c", "yaml: line 1: did not find expected '-' indicator"},
      {"key: [1, 2", "yaml: line 1: did not find expected ',' or ']'"},
      {"{a: 1", "yaml: line 1: did not find expected ',' or '}'"},
      {"a: 'unterminated", "yaml: found unexpected end of stream"},
      {"x: 1\na: 'unterminated", "yaml: line 2: found unexpected end of stream"},
      {"a: *", "yaml: did not find expected alphabetic or numeric character"},
      {"a: \"\\q\"", "yaml: found unknown escape character"},
      {"a: 1\na", "yaml: line 3: could not find expected ':'"},
      {"%YAML 2.0\n---\na: 1", "yaml: found incompatible YAML document"},
      {"%YAML 1.2\n---\na: 1", "yaml: found incompatible YAML document"},
      {"%YAML 1.1\n%YAML 1.1\n---\na: 1", "yaml: line 1: found duplicate %YAML directive"},
      {"a: *nowhere", "yaml: unknown anchor 'nowhere' referenced"},
      {"a: *b\nb: &b 1", "yaml: unknown anchor 'b' referenced"},
      {"a: 1\x01", "yaml: control characters are not allowed"},
      {"a: \xff", "yaml: invalid leading UTF-8 octet"},
  };
  for (const auto& [text, message] : cases) {
    auto doc = Parse(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_EQ(doc.error().message(), message) << text;
  }
}

TEST(ParseFdTest, ReadsTheFirstDocumentFromAStream) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "swarm_host: unix:///run/docker.sock\n---\n: broken\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto doc = ParseFd(fds[0], "pipe");
  ::close(fds[0]);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ASSERT_NE(doc->root(), nullptr);
  EXPECT_EQ(doc->root()->children[1]->value, "unix:///run/docker.sock");
}

// Opening a directory read-only succeeds on Linux and the read then fails, which drives the error
// path without any mock. The name passed to ParseFd appears in the message.
TEST(ParseFdTest, ReportsAFailedReadLikeGo) {
  int fd = ::open("/tmp", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto doc = ParseFd(fd, "/tmp");
  ::close(fd);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "yaml: input error: read /tmp: is a directory");
}

}  // namespace
}  // namespace brannock::yaml
