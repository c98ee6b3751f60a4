#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/yaml/node.h"

namespace brannock::yaml {

struct RecordType;

// A place a decoded value goes: a text, a signed 64-bit integer, a duration, a list of texts, or
// a record.
struct Target {
  enum class Kind { kString, kInt64, kDuration, kStrings, kRecord, kBool };
  Kind kind;
  // std::string*, std::int64_t*, std::chrono::nanoseconds*, std::vector<std::string>*, bool*, or
  // the record
  void* object;
  const RecordType* record = nullptr;
};

// A record type as the decoder sees it: its name in error texts (Go's package.Type, such as
// "exporter.Config"), the target of each known key, and all of its fields (which a null value
// zeroes).
struct RecordType {
  std::string name;
  std::function<std::optional<Target>(void* record, std::string_view key)> field;
  std::function<std::vector<Target>(void* record)> fields;
};

// Describes how the keys of a YAML mapping land on the fields of T. Cheap to copy.
//
//   static const auto kType = yaml::Record<Settings>("config.Settings")
//                                 .Field("swarm_host", &Settings::SwarmHost);
template <class T>
class Record {
 public:
  explicit Record(std::string type_name) : state_(std::make_shared<State>()) {
    state_->type.name = std::move(type_name);
    State* state = state_.get();
    state_->type.field = [state](void* record, std::string_view key) -> std::optional<Target> {
      for (const auto& [name, target] : state->fields) {
        if (name == key) return target(*static_cast<T*>(record));
      }
      return std::nullopt;
    };
    state_->type.fields = [state](void* record) {
      std::vector<Target> targets;
      for (const auto& [name, target] : state->fields) {
        targets.push_back(target(*static_cast<T*>(record)));
      }
      return targets;
    };
  }

  Record& Field(std::string key, std::string T::*member) {
    return Add(std::move(key), Target::Kind::kString, member);
  }
  Record& Field(std::string key, std::int64_t T::*member) {
    return Add(std::move(key), Target::Kind::kInt64, member);
  }
  Record& Field(std::string key, std::chrono::nanoseconds T::*member) {
    return Add(std::move(key), Target::Kind::kDuration, member);
  }
  Record& Field(std::string key, bool T::*member) {
    return Add(std::move(key), Target::Kind::kBool, member);
  }
  Record& Field(std::string key, std::vector<std::string> T::*member) {
    return Add(std::move(key), Target::Kind::kStrings, member);
  }
  template <class U>
  Record& Field(std::string key, U T::*member, const Record<U>& type) {
    state_->keep.push_back(type.state_);
    const RecordType* nested = &type.type();
    state_->fields.emplace_back(std::move(key), [member, nested](T& record) {
      return Target{Target::Kind::kRecord, &(record.*member), nested};
    });
    return *this;
  }

  const RecordType& type() const { return state_->type; }

 private:
  template <class>
  friend class Record;

  struct State {
    RecordType type;
    std::vector<std::pair<std::string, std::function<Target(T&)>>> fields;
    std::vector<std::shared_ptr<const void>> keep;  // nested record types
  };

  template <class M>
  Record& Add(std::string key, Target::Kind kind, M T::*member) {
    state_->fields.emplace_back(std::move(key), [kind, member](T& record) {
      return Target{kind, &(record.*member), nullptr};
    });
    return *this;
  }

  std::shared_ptr<State> state_;
};

// Decodes a document onto `target` the way gopkg.in/yaml.v2 unmarshals into Go values:
// - A record takes the keys it knows, key by key; other keys are ignored; a key given twice takes
//   its last value; a null document or value zeroes the record. "<<" merges a mapping or a list of
//   mappings (earlier ones first), and the mapping's own keys win over merged ones.
// - A text takes any scalar's text ("0x10" stays "0x10"; !!binary is decoded).
// - An integer takes YAML integers and floats cut toward zero within the signed 64-bit range.
// - A duration takes an integer (nanoseconds), a float cut toward zero, or Duration text.
// - A bool takes a YAML 1.1 boolean (true, yes, on, y and their opposites, in three cases).
// - A list of texts takes a sequence, each item as a text; an item that does not fit is left out
//   (and its error collected), and a null value empties the list.
// Values that do not fit are collected, all of them, into one error:
//   yaml: unmarshal errors:
//     line 3: cannot unmarshal !!str `9100` into int64
// Errors that stop the decode at once read "yaml: <text>" (e.g. "yaml: anchor 'a' value contains
// itself", "yaml: document contains excessive aliasing"). A stream without a document changes
// nothing and succeeds. On an error `target` may be partly written.
Result<void> Decode(const Document& doc, const Target& target);

// Merges nest at most this deep while decoding; deeper gives "yaml: exceeded max depth of 1000".
inline constexpr int kMaxDecodeDepth = 1000;

template <class T>
Result<void> Decode(const Document& doc, const Record<T>& type, T& out) {
  return Decode(doc, Target{Target::Kind::kRecord, &out, &type.type()});
}

// Parses `text` and decodes its first document onto `out`; a text without a document changes
// nothing and succeeds.
template <class T>
Result<void> Unmarshal(std::string_view text, const Record<T>& type, T& out) {
  auto doc = Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return Decode(*doc, type, out);
}

// Reads the first document from the open descriptor `fd` as a stream and decodes it onto `out`;
// a stream without a document fails with "EOF". `name` names the file in read errors.
template <class T>
Result<void> DecodeFd(int fd, std::string_view name, const Record<T>& type, T& out) {
  auto doc = ParseFd(fd, name);
  if (!doc) return std::unexpected(doc.error());
  if (doc->root() == nullptr) return Fail("EOF");
  return Decode(*doc, type, out);
}

}  // namespace brannock::yaml
