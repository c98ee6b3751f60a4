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
#include <functional>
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
// `tag` is what the member's value is handed to the records with: the list's own number for the
// field it fills, whatever the member's place in a schema.
struct ListMember {
  std::string_view path;
  JsonKind kind;
  std::string_view key = {};
  std::uint16_t tag = 0;
};

// True when every row of `table` carries its own index as its tag: a table whose rows are
// numbered by an enum can then not be reordered against it unnoticed. For static_assert.
constexpr bool TagsFollowRows(std::span<const ListMember> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].tag != i) return false;
  }
  return true;
}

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

// Where a decoder puts the records it reads, in list order: `begin` makes the next record and
// returns it, `apply` hands it a kept member's value (by the member's tag), and `end` says the
// record is complete (a null element is begun and ended with nothing applied). `owner` is passed
// back to each.
struct ListRecords {
  void* owner;
  void* (*begin)(void* owner);
  void (*apply)(void* owner, void* record, std::uint16_t tag, ListValue& value);
  void (*end)(void* owner, void* record);
};

// An engine time (RFC 3339 text) in seconds since the epoch; absent for a time the engine never
// set (the zero time of its Go types, year 1) or one that cannot be read.
std::optional<double> EngineTime(std::string_view text);

// A time field, as EngineTime reads it; null leaves it as it was.
void SetTime(std::optional<double>& field, const ListValue& value);

// The untyped decoder behind ListDecoder<T> and RecordStream<T>.
class JsonListDecoder {
 public:
  JsonListDecoder(const ListSchema& schema, const ListRecords& records);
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

// A schema made at set-up from a list's table of members: the rows whose tags `wanted` names,
// with every object on their paths, in the table's order, then one string member under
// `keys_parent` for each of `keys` (tagged `first_key_tag`, `first_key_tag + 1`, ...). Neither
// copyable nor movable: the schema refers to the members and keys it holds.
class SelectedSchema {
 public:
  SelectedSchema(std::string_view list, std::string_view element, std::span<const ListMember> table,
                 std::span<const std::uint16_t> wanted, std::vector<std::string> keys = {},
                 std::string_view keys_parent = {}, std::uint16_t first_key_tag = 0);
  SelectedSchema(const SelectedSchema&) = delete;
  SelectedSchema& operator=(const SelectedSchema&) = delete;

  const ListSchema& schema() const { return schema_; }

 private:
  std::vector<std::string> keys_;
  std::vector<ListMember> members_;
  ListSchema schema_;
};

// A list of T: `apply` sets a record's fields from its kept members' values (by their tags). A
// null element is a default T, and null leaves a member's record field as it is unless `apply`
// says otherwise.
template <class T>
class ListDecoder {
 public:
  using Apply = void (*)(T& record, std::uint16_t tag, ListValue& value);

  ListDecoder(const ListSchema& schema, Apply apply)
      : apply_(apply), core_(schema, {this, &Begin, &ApplyTo, &End}) {}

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
  static void* Begin(void* owner) {
    return &static_cast<ListDecoder*>(owner)->records_.emplace_back();
  }
  static void ApplyTo(void* owner, void* record, std::uint16_t tag, ListValue& value) {
    static_cast<ListDecoder*>(owner)->apply_(*static_cast<T*>(record), tag, value);
  }
  static void End(void*, void*) {}

  Apply apply_;
  std::vector<T> records_;
  JsonListDecoder core_;
};

// A list of T handed over one record at a time: `fold` gets each record as soon as it is
// complete, and nothing of it is kept afterwards, so memory does not grow with the list. A
// record handed over may be moved from. Records of a list that fails later have been handed over
// all the same: whoever folds them keeps what they make apart until Finish succeeds.
template <class T>
class RecordStream {
 public:
  using Apply = void (*)(T& record, std::uint16_t tag, ListValue& value);
  using Fold = std::function<void(T& record)>;

  RecordStream(const ListSchema& schema, Apply apply, Fold fold)
      : apply_(apply), fold_(std::move(fold)), core_(schema, {this, &Begin, &ApplyTo, &End}) {}

  Result<void> Write(std::string_view bytes) { return core_.Write(bytes); }
  bool Done() const { return core_.Done(); }
  JsonListDecoder& stream() { return core_; }
  Result<void> Finish() { return core_.Finish(); }

 private:
  static void* Begin(void* owner) {
    auto& self = *static_cast<RecordStream*>(owner);
    self.record_ = T{};
    return &self.record_;
  }
  static void ApplyTo(void* owner, void* record, std::uint16_t tag, ListValue& value) {
    static_cast<RecordStream*>(owner)->apply_(*static_cast<T*>(record), tag, value);
  }
  static void End(void* owner, void*) {
    auto& self = *static_cast<RecordStream*>(owner);
    self.fold_(self.record_);
  }

  Apply apply_;
  Fold fold_;
  T record_;  // the record being read
  JsonListDecoder core_;
};

// The optional a child member's value goes into. The decoder hands a member's value over only
// inside its parent's object, whose own kObject event came first and made the optional present
// (SetPresent), since every parent is a member of the schema listed before its children.
template <class T>
T& Within(std::optional<T>& parent) {
  return *parent;
}

}  // namespace brannock::metrics
