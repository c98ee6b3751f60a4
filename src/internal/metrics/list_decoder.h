#pragma once

// A streaming decoder for the engine's lists: one JSON value, an array of objects of one kind
// (services, tasks, nodes) or null, decoded while its bytes arrive, on the calling thread. Only
// the members a schema names are kept; everything else is skipped by depth count, so memory grows
// with the records and their kept members, never with the rest of the body. Members are matched
// by their exact names. Type errors are reported only for the members read, with the texts of
// Go's encoding/json ("json: cannot unmarshal string into field Spec.Name of type string"), and
// strings kept have invalid UTF-8 replaced by U+FFFD as Go's decoder does. The pieces the body
// arrives in never change the records or the error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utils/error.h"

namespace brannock::metrics {

// The kind a kept member must have, as the engine's Go types say: a string, an unsigned or signed
// 64-bit integer (a number in range, without fraction or exponent), a bool, or an object.
enum class JsonKind : std::uint8_t { kString, kUint64, kInt64, kBool, kObject };

// One kept member: its path of keys from the element ("Spec.Mode.Replicated"), every prefix of
// which is itself a member of kind kObject listed before it, and the kind its value must have.
// A member whose own key may hold dots (a label's, "com.docker.stack.namespace") gives that key
// in `key` and its parent's path in `path` (type errors name the parent: "field Spec.Labels").
struct ListMember {
  std::string_view path;
  JsonKind kind;
  std::string_view key = {};
};

struct ListSchema {
  std::string_view list;     // names the list in type errors: "service list"
  std::string_view element;  // names an element: "service"
  std::span<const ListMember> members;
};

// What a kept member's value was. A member of kind kObject sees kObject when its object begins.
struct ListValue {
  enum class Event : std::uint8_t { kString, kUint64, kInt64, kBool, kObject, kNull };
  Event event;
  std::string text;          // kString: the text, valid UTF-8
  std::uint64_t number = 0;  // kUint64
  std::int64_t integer = 0;  // kInt64
  bool flag = false;         // kBool
};

// How Go decodes a kept member into the engine's types, for the `apply` functions below.
// A string field: set by a string, left as it was by null.
inline void SetText(std::string& field, ListValue& value) {
  if (value.event == ListValue::Event::kString) field = std::move(value.text);
}
// A pointer field (an optional here): null clears it, an object (or a string, for a pointer to
// one) makes it when it is not there yet.
template <class T>
void SetPresent(std::optional<T>& field, const ListValue& value) {
  if (value.event == ListValue::Event::kNull) {
    field.reset();
  } else if (!field) {
    field.emplace();
  }
}

// The untyped decoder behind ListDecoder<T>. `append` adds a record to the caller's list and
// returns it; `apply` hands a kept member's value (by its index in the schema) to a record.
class JsonListDecoder {
 public:
  using Append = void* (*)(void* owner);
  using Apply = void (*)(void* owner, void* record, std::size_t member, ListValue& value);

  JsonListDecoder(const ListSchema& schema, void* owner, Append append, Apply apply);
  ~JsonListDecoder();
  JsonListDecoder(const JsonListDecoder&) = delete;
  JsonListDecoder& operator=(const JsonListDecoder&) = delete;

  // Feeds the next bytes of the body. Bytes after the complete value are not looked at.
  Result<void> Write(std::string_view bytes);
  // True once the value is complete; the caller may stop reading.
  bool Done() const;
  // At the end of the body: the decode error, if any ("EOF" when the body held no value at all,
  // "unexpected EOF" when it was cut short).
  Result<void> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A list of T: `apply` sets a record's fields from its kept members' values. A null element is a
// default T, and null leaves a member's record field as it is unless `apply` says otherwise.
template <class T>
class ListDecoder {
 public:
  using Apply = void (*)(T& record, std::size_t member, ListValue& value);

  ListDecoder(const ListSchema& schema, Apply apply)
      : apply_(apply), core_(schema, this, &AppendTo, &ApplyTo) {}

  Result<void> Write(std::string_view bytes) { return core_.Write(bytes); }
  bool Done() const { return core_.Done(); }
  // The untyped decoder, for a reader of the body that serves every kind of list.
  JsonListDecoder& stream() { return core_; }

  // The records in list order, or the decode error.
  Result<std::vector<T>> Finish() {
    if (auto finished = core_.Finish(); !finished) return std::unexpected(finished.error());
    return std::move(records_);
  }

 private:
  static void* AppendTo(void* owner) {
    return &static_cast<ListDecoder*>(owner)->records_.emplace_back();
  }
  static void ApplyTo(void* owner, void* record, std::size_t member, ListValue& value) {
    static_cast<ListDecoder*>(owner)->apply_(*static_cast<T*>(record), member, value);
  }

  Apply apply_;
  std::vector<T> records_;
  JsonListDecoder core_;
};

}  // namespace brannock::metrics
