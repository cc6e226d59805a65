#pragma once
// Strict JSON records: every record the program reads (configuration, manifests, market
// answers, envelopes) goes through this reader, and every JSON file it writes through
// pretty().
//
// Reading rules, the same for every record:
//   - unknown keys are skipped; a key given twice in one object is refused
//     ("duplicate field `x`");
//   - a required field that is absent is refused ("missing field `x`");
//   - `optional` fields accept absent or null (both mean "not given"); `defaulted` fields
//     keep their preset value when absent and refuse null;
//   - unsigned fields take exact integers only: -1, 1.5 and 4294967296 are refused for u32;
//   - only white space (space, tab, CR, LF) may surround the top-level value;
//   - a record may also be given as an array of its field values in declaration order
//     (the order of the reader calls); missing trailing optional elements take defaults;
//   - every message ends with the place of the fault: "... at line 1 column 20".
//
// Defining a record: a struct with a name for messages and a read_fields() that declares
// its fields in order. Defaults are the member initialisers.
//
//   struct Language {
//     static constexpr std::string_view kRecordName = "Language";
//     std::string name;
//     std::string code;
//     uint32_t rank = 1;
//     std::optional<std::string> note;
//     std::vector<Language> variants;
//     void read_fields(json::RecordReader& r) {
//       r.required("name", name);
//       r.required("code", code);
//       r.defaulted("rank", rank);        // absent: 1; null: refused
//       r.optional("note", note);         // absent or null: nullopt
//       r.defaulted("variants", variants);
//     }
//   };
//
//   Result<Language> lang = json::read_record<Language>(text);
//   // lang.error() e.g. "missing field `code` at line 1 column 16"
//
// Field types: std::string, uint32_t, uint64_t, int64_t, bool, double, json::StringMap,
// std::vector<T> of any field type, json::Json (any value, null included) and nested
// records (any type with kRecordName and read_fields).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/result.h"

namespace veldra::json {

using Json = nlohmann::ordered_json;
// Language-tag maps and other string-to-string objects; written in key order.
using StringMap = std::map<std::string, std::string>;

// Byte offset of a place in the parsed text; kNoOffset for values that came from a Json
// (their messages carry no position).
inline constexpr size_t kNoOffset = std::numeric_limits<size_t>::max();

// A parse or record error: the message without position, and where it happened.
struct Error {
  std::string message;
  size_t offset = kNoOffset;
};

// One parsed value. `end` is the offset just past the value's last byte (for objects and
// arrays, past the closing bracket), so messages point at the end of the faulty token.
struct Value {
  enum class Kind : uint8_t {
    null,
    boolean,
    negative,
    unsigned_int,
    floating,
    string,
    array,
    object
  };
  struct Key {
    std::string name;
    size_t end = kNoOffset;  // just past the key's closing quote
  };

  Kind kind = Kind::null;
  bool boolean = false;
  int64_t negative = 0;       // Kind::negative: a negative integer (or -0)
  uint64_t unsigned_int = 0;  // Kind::unsigned_int: a non-negative integer
  double floating = 0;        // Kind::floating: any other number
  std::string text;           // Kind::string: the string; Kind::floating: the number as written
  std::vector<Value> items;   // array elements, or object member values (parallel to keys)
  std::vector<Key> keys;      // object keys in file order (no duplicates)
  size_t end = kNoOffset;

  // The member named `key` of an object, or null when absent (or not an object).
  const Value* find(std::string_view key) const;
  // How the value reads in a type error: "string \"x\"", "integer `-1`", "map", ...
  std::string describe() const;
};

// Parses one JSON value; only white space may surround it. Duplicate keys are refused.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);
// The same tree built from an already parsed value (no positions).
Value from_json(const Json& value);
// Back to a plain JSON value (object keys in file order).
Json to_json(const Value& value);

// "<message> at line L column C" when the error has a position in `text`, else the message.
std::string describe(const Error& error, std::string_view text);
// "line L column C" of a byte offset (lines from 1; column = bytes consumed on the line).
std::string position_text(std::string_view text, size_t offset);

using Status = std::expected<void, Error>;

class RecordReader;

template <class T>
concept Record = requires(T& t, RecordReader& r) {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
  t.read_fields(r);
};

// Conversions of one value into a field type. Errors are serde-like: "invalid type:
// string \"x\", expected u32", "invalid value: integer `-1`, expected u32".
[[nodiscard]] Status read_value(const Value& v, std::string& out);
[[nodiscard]] Status read_value(const Value& v, uint32_t& out);
[[nodiscard]] Status read_value(const Value& v, uint64_t& out);
[[nodiscard]] Status read_value(const Value& v, int64_t& out);
[[nodiscard]] Status read_value(const Value& v, bool& out);
[[nodiscard]] Status read_value(const Value& v, double& out);
[[nodiscard]] Status read_value(const Value& v, StringMap& out);
[[nodiscard]] Status read_value(const Value& v, Json& out);
template <class T>
[[nodiscard]] Status read_value(const Value& v, std::vector<T>& out);
template <Record T>
[[nodiscard]] Status read_value(const Value& v, T& out);

// Reads the fields of one record from an object or an array value. Calls declare the
// fields in order; of several faults the one earliest in the text is reported.
class RecordReader {
 public:
  RecordReader(const Value& value, std::string_view record_name);

  // Present (not absent); null is accepted only where the field type accepts it (Json).
  template <class T>
  RecordReader& required(std::string_view key, T& out) {
    const Value* v = next(key);
    if (!v) return missing(key);
    return take(read_value(*v, out));
  }
  // Absent or null: nullopt. Otherwise read as T.
  template <class T>
  RecordReader& optional(std::string_view key, std::optional<T>& out) {
    const Value* v = next(key);
    if (!v || v->kind == Value::Kind::null) {
      out.reset();
      return *this;
    }
    T value{};
    Status s = read_value(*v, value);
    if (s) out = std::move(value);
    return take(std::move(s));
  }
  // Absent: `out` keeps its preset default. Null is refused like any wrong type.
  template <class T>
  RecordReader& defaulted(std::string_view key, T& out) {
    const Value* v = next(key);
    if (!v) return *this;
    return take(read_value(*v, out));
  }

  // Ends the record: refuses extra array elements; answers the first error.
  [[nodiscard]] Status finish();

 private:
  const Value* next(std::string_view key);
  RecordReader& missing(std::string_view key);
  RecordReader& take(Status status);

  const Value& value_;
  std::string_view name_;
  size_t index_ = 0;
  std::optional<Error> error_;
};

template <class T>
Status read_value(const Value& v, std::vector<T>& out) {
  if (v.kind != Value::Kind::array) {
    return std::unexpected(Error{"invalid type: " + v.describe() + ", expected a sequence", v.end});
  }
  std::vector<T> items;
  items.reserve(v.items.size());
  for (const Value& item : v.items) {
    T value{};
    if (Status s = read_value(item, value); !s) return s;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

template <Record T>
Status read_value(const Value& v, T& out) {
  if (v.kind != Value::Kind::object && v.kind != Value::Kind::array) {
    return std::unexpected(
        Error{"invalid type: " + v.describe() + ", expected struct " + std::string(T::kRecordName),
              v.end});
  }
  T value{};
  RecordReader reader(v, T::kRecordName);
  value.read_fields(reader);
  if (Status s = reader.finish(); !s) return s;
  out = std::move(value);
  return {};
}

// Parses `text` as one T; the error carries line and column.
template <class T>
[[nodiscard]] Result<T> read_record(std::string_view text) {
  auto root = parse(text);
  if (!root) return std::unexpected(describe(root.error(), text));
  T out{};
  if (Status s = read_value(*root, out); !s) return std::unexpected(describe(s.error(), text));
  return out;
}

// Reads an already parsed value as T (command arguments); messages carry no position.
template <class T>
[[nodiscard]] Result<T> read_json_record(const Json& value) {
  T out{};
  if (Status s = read_value(from_json(value), out); !s) return std::unexpected(s.error().message);
  return out;
}

// The program's file form: two blanks of indentation, one key per line, ": " after keys,
// [] and {} for empty containers, no trailing line feed. Invalid UTF-8 becomes U+FFFD.
std::string pretty(const Json& value);

}  // namespace veldra::json
