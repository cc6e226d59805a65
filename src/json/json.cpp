/*
 * Parses JSON text into a tree whose nodes remember where they end in the text, and reads C++
 * values out of such trees with errors that point back into it. parse runs nlohmann's SAX parser
 * over an iterator that publishes its position through a shared cursor; TreeBuilder looks at that
 * cursor on each event and keeps the first error. The read_value overloads and RecordReader then
 * take the tree apart, and describe turns an error's offset into a line and column. from_json and
 * to_json convert between the tree and the library's own type, which carries no offsets.
 */
#include "json/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <unordered_set>

namespace veldra::json {
namespace {

// A character iterator that publishes how far the parser has read, so that the tree
// builder knows where each token ends (the parser's SAX events carry no position).
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  // Only advancing moves the cursor, so it stands one past the last character consumed. Copies of
  // the iterator share the same cursor.
  TrackingIterator& operator++() {
    ++p_;
    *cursor_ = p_;
    return *this;
  }
  // Goes through the prefix form so that the cursor is published here too.
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  // Not owned: it points at a local of parse(), which TreeBuilder reads as well.
  const char** cursor_ = nullptr;
};

// Objects with more keys than this check duplicates through a hash set.
constexpr size_t kLinearKeyLimit = 16;
// Arrays and objects nested deeper than this are refused; no record comes near it.
constexpr size_t kMaxDepth = 512;

// Builds the positioned tree from the parser's events.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The cursor must point into `text`, because offset() subtracts the start of the text from it.
  TreeBuilder(std::string_view text, const char** cursor) : text_(text), cursor_(cursor) {}

  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(number_integer_t n) {
    Value v;
    // The look at the text matters only for zero: any other negative number already shows in n.
    if (n < 0 || number_has_minus()) {
      v.kind = Value::Kind::negative;
      v.negative = n;
    } else {
      v.kind = Value::Kind::unsigned_int;
      v.unsigned_int = static_cast<uint64_t>(n);
    }
    return add(std::move(v), number_end());
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::unsigned_int;
    v.unsigned_int = n;
    return add(std::move(v), number_end());
  }
  // Integers that do not fit 64 bits also arrive here, such as 18446744073709551616. The spelling
  // from the text is kept so that describe() can quote the number as it was written.
  bool number_float(number_float_t d, const string_t& s) {
    Value v;
    v.kind = Value::Kind::floating;
    v.floating = d;
    v.text = s;
    return add(std::move(v), number_end());
  }
  // The closing quote is the last character read at this point, so the cursor is already the end
  // of the value and needs no stepping back as numbers do.
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::string;
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(binary_t&) { return fail("binary values are not JSON", offset()); }
  bool start_object(std::size_t) { return open(Value::Kind::object); }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    Value& obj = *f.value;
    // The first 16 keys are compared one by one. The 17th finds 16 stored, so the set is built
    // from those names and from then on insert() both tests and records a name. Each open object
    // has its own set, so nested objects may reuse a name.
    if (obj.keys.size() >= kLinearKeyLimit && !f.seen) {
      f.seen = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& existing : obj.keys) f.seen->insert(existing.name);
    }
    bool duplicate = f.seen ? !f.seen->insert(k).second
                            : std::any_of(obj.keys.begin(), obj.keys.end(),
                                          [&](const Value::Key& e) { return e.name == k; });
    if (duplicate) return fail(fmt::format("duplicate field `{}`", k), offset());
    // The value event that follows appends to `items` at this same index. Value::find and to_json
    // rely on keys and items running in parallel.
    obj.keys.push_back(Value::Key{std::move(k), offset()});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // The parser counts the end of the input as one more character read.
    position = std::min(position, text_.size());
    // When the offending character is a line feed, point at the end of its line rather
    // than at the start of the next one.
    if (position > 0 && text_[position - 1] == '\n') --position;
    return fail(parser_message(ex.what()), position);
  }

  // Moves the error or the tree out, so it can be called once, after parsing has ended.
  std::expected<Value, Error> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(root_);
  }
  // The parser stopped without reporting why (cannot happen with the events above).
  void ensure_error() {
    if (!error_) error_ = Error{"invalid JSON", offset()};
  }

 private:
  // An array or object still being filled. `value` points into its parent's `items`, which stays
  // valid because values are appended only to the innermost open container: a parent's vector
  // cannot grow and move while a child is open.
  struct Frame {
    Value* value;
    std::unique_ptr<std::unordered_set<std::string>> seen;
  };

  size_t offset() const { return static_cast<size_t>(*cursor_ - text_.data()); }

  // The lexer reads one character past a number before it hands the number over; a
  // number always ends in a digit, so step back over anything else.
  size_t number_end() const {
    size_t end = offset();
    // For `[12,` the cursor is at 4 and the character before it is the comma, so the number ends
    // at 3. A number that closes the text has nothing read after it and stays as it is.
    if (end > 0 && (text_[end - 1] < '0' || text_[end - 1] > '9')) --end;
    return end;
  }
  // -0 arrives as integer 0: it still counts as negative for unsigned fields.
  bool number_has_minus() const {
    size_t end = number_end();
    // Walking back over digits is enough because integers alone come here: their text is digits
    // with at most a minus in front.
    size_t begin = end;
    while (begin > 0 && text_[begin - 1] >= '0' && text_[begin - 1] <= '9') --begin;
    return begin > 0 && text_[begin - 1] == '-';
  }

  // Without an explicit end the cursor is used, which is right for all values but numbers. With no
  // container open the value is the root.
  bool add(Value v, size_t end = kNoOffset) {
    v.end = end == kNoOffset ? offset() : end;
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    stack_.back().value->items.push_back(std::move(v));
    return true;
  }
  bool open(Value::Kind kind) {
    // The tree is freed and converted recursively: refuse nesting deep enough to exhaust
    // the stack (a hostile reply of a million brackets would otherwise crash the program).
    if (stack_.size() >= kMaxDepth)
      return fail(fmt::format("nesting deeper than {} levels", kMaxDepth), offset());
    // The node is created in its final place before its children arrive, so they are filled in
    // directly and nothing is moved on closing. Its end is set by close().
    Value* target;
    if (stack_.empty()) {
      target = &root_;
    } else {
      auto& items = stack_.back().value->items;
      items.emplace_back();
      target = &items.back();
    }
    target->kind = kind;
    stack_.push_back(Frame{target, nullptr});
    return true;
  }
  bool close() {
    // Just past the closing bracket, which is also where RecordReader reports a missing field.
    stack_.back().value->end = offset();
    stack_.pop_back();
    return true;
  }
  // Returning false makes the parser stop. The first error stays, so a later, vaguer one cannot
  // hide the cause.
  bool fail(std::string message, size_t at) {
    if (!error_) error_ = Error{std::move(message), at};
    return false;
  }

  // The parser's what() reads "[json.exception.parse_error.101] parse error at line 1,
  // column 2: syntax error while parsing ..."; keep the part after the position, since
  // the position is added in this program's own form.
  static std::string parser_message(std::string_view what) {
    size_t at = what.find("column ");
    if (at != std::string_view::npos) {
      size_t colon = what.find(": ", at);
      if (colon != std::string_view::npos) return std::string(what.substr(colon + 2));
    }
    // Messages without a position lose only the bracketed id; text of another shape is passed on
    // whole.
    size_t bracket = what.find("] ");
    if (bracket != std::string_view::npos) return std::string(what.substr(bracket + 2));
    return std::string(what);
  }

  std::string_view text_;
  const char** cursor_;
  Value root_;
  std::vector<Frame> stack_;
  std::optional<Error> error_;
};

// The offset is the end of the offending value, so the reported column is that of its last
// character.
Error type_error(const Value& v, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", v.describe(), expected), v.end};
}

}  // namespace

// Null both for an absent key and for a value that is not an object. The pointer leads into this
// tree and lasts only as long as the tree is left unchanged.
const Value* Value::find(std::string_view key) const {
  if (kind != Kind::object) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].name == key) return &items[i];
  }
  return nullptr;
}

std::string Value::describe() const {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return fmt::format("boolean `{}`", boolean);
    case Kind::negative:
      // A negative kind holding 0 stands for a literal `-0`; formatting the integer alone would
      // lose the sign.
      return negative == 0 ? "integer `-0`" : fmt::format("integer `{}`", negative);
    case Kind::unsigned_int:
      return fmt::format("integer `{}`", unsigned_int);
    case Kind::floating:
      return fmt::format("floating point `{}`", text.empty() ? fmt::format("{}", floating) : text);
    case Kind::string:
      // Dumped as JSON so that quotes and control characters come out escaped. The replace handler
      // keeps invalid UTF-8 from throwing while an error message is being built.
      return "string " + Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

std::expected<Value, Error> parse(std::string_view text) {
  // The parser would skip a byte-order mark silently; the file form allows only white
  // space before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error{"expected value", 1});
  // Shared by the iterators, which move it, and the builder, which reads it; it has to outlive
  // them all.
  const char* cursor = text.data();
  TreeBuilder builder(text, &cursor);
  TrackingIterator first(text.data(), &cursor);
  TrackingIterator last(text.data() + text.size(), &cursor);
  // The last argument makes the parse strict: anything but white space after the value is an
  // error.
  bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) builder.ensure_error();
  return std::move(builder).result();
}

Value from_json(const Json& j) {
  Value v;
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
    case Json::value_t::boolean:
      v.kind = Value::Kind::boolean;
      v.boolean = j.get<bool>();
      break;
    case Json::value_t::number_integer: {
      // The library also marks non-negative numbers as signed when they were made from signed C++
      // integers. Sorting by sign gives 5 the same kind here as when it is parsed from text.
      auto n = j.get<int64_t>();
      if (n < 0) {
        v.kind = Value::Kind::negative;
        v.negative = n;
      } else {
        v.kind = Value::Kind::unsigned_int;
        v.unsigned_int = static_cast<uint64_t>(n);
      }
      break;
    }
    case Json::value_t::number_unsigned:
      v.kind = Value::Kind::unsigned_int;
      v.unsigned_int = j.get<uint64_t>();
      break;
    case Json::value_t::number_float:
      v.kind = Value::Kind::floating;
      v.floating = j.get<double>();
      // Gives describe() a spelling to quote, as a parsed number has.
      v.text = j.dump();
      break;
    case Json::value_t::string:
      v.kind = Value::Kind::string;
      v.text = j.get<std::string>();
      break;
    case Json::value_t::array:
      v.kind = Value::Kind::array;
      v.items.reserve(j.size());
      for (const auto& item : j) v.items.push_back(from_json(item));
      break;
    case Json::value_t::object:
      v.kind = Value::Kind::object;
      v.items.reserve(j.size());
      v.keys.reserve(j.size());
      for (const auto& [k, item] : j.items()) {
        // There is no source text, so no position; describe() then leaves the "at line" part out.
        v.keys.push_back(Value::Key{k, kNoOffset});
        v.items.push_back(from_json(item));
      }
      break;
    case Json::value_t::binary:
      // JSON has no binary type, so the bytes become an array of numbers from 0 to 255.
      v.kind = Value::Kind::array;
      for (uint8_t b : j.get_binary()) {
        Value byte;
        byte.kind = Value::Kind::unsigned_int;
        byte.unsigned_int = b;
        v.items.push_back(byte);
      }
      break;
  }
  return v;
}

// Recurses once per nesting level; for parsed trees kMaxDepth bounds that.
Json to_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null:
      return nullptr;
    case Value::Kind::boolean:
      return v.boolean;
    case Value::Kind::negative:
      return v.negative;
    case Value::Kind::unsigned_int:
      return v.unsigned_int;
    case Value::Kind::floating:
      // Built from the double, not from the kept spelling, so 1.50 comes back as 1.5.
      return v.floating;
    case Value::Kind::string:
      return v.text;
    case Value::Kind::array: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(to_json(item));
      return out;
    }
    case Value::Kind::object: {
      Json out = Json::object();
      for (size_t i = 0; i < v.keys.size(); ++i) out[v.keys[i].name] = to_json(v.items[i]);
      return out;
    }
  }
  return nullptr;
}

std::string position_text(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t last_newline = before.rfind('\n');
  size_t column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return fmt::format("line {} column {}", line, column);
}

std::string describe(const Error& error, std::string_view text) {
  if (error.offset == kNoOffset) return error.message;
  return error.message + " at " + position_text(text, error.offset);
}

// Like the other overloads, assigns `out` only on success, so a default placed there beforehand
// survives an error.
Status read_value(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::string) return std::unexpected(type_error(v, "a string"));
  out = v.text;
  return {};
}

namespace {
// Shared by the u32 and u64 readers. A number that does not fit breaks out of the switch to
// "invalid value", while a value that is no integer is an "invalid type". For u32, 4294967296 is
// refused as a value and 1.0 as a type; `-0` is refused as a value because its kind is negative.
template <class U>
Status read_unsigned(const Value& v, U& out, std::string_view name) {
  switch (v.kind) {
    case Value::Kind::unsigned_int:
      if (v.unsigned_int > std::numeric_limits<U>::max()) break;
      out = static_cast<U>(v.unsigned_int);
      return {};
    case Value::Kind::negative:
      break;
    default:
      return std::unexpected(type_error(v, name));
  }
  return std::unexpected(
      Error{fmt::format("invalid value: {}, expected {}", v.describe(), name), v.end});
}
}  // namespace

Status read_value(const Value& v, uint32_t& out) {
  return read_unsigned(v, out, "u32");
}
Status read_value(const Value& v, uint64_t& out) {
  return read_unsigned(v, out, "u64");
}

Status read_value(const Value& v, int64_t& out) {
  if (v.kind == Value::Kind::negative) {
    out = v.negative;
    return {};
  }
  if (v.kind == Value::Kind::unsigned_int) {
    // Tested before the cast: 9223372036854775808 is one more than an i64 holds and would
    // otherwise turn negative.
    if (v.unsigned_int > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(
          Error{fmt::format("invalid value: {}, expected i64", v.describe()), v.end});
    }
    out = static_cast<int64_t>(v.unsigned_int);
    return {};
  }
  return std::unexpected(type_error(v, "i64"));
}

Status read_value(const Value& v, bool& out) {
  if (v.kind != Value::Kind::boolean) return std::unexpected(type_error(v, "a boolean"));
  out = v.boolean;
  return {};
}

// Integers are accepted as well. Beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Status read_value(const Value& v, double& out) {
  switch (v.kind) {
    case Value::Kind::floating:
      out = v.floating;
      return {};
    case Value::Kind::negative:
      out = static_cast<double>(v.negative);
      return {};
    case Value::Kind::unsigned_int:
      out = static_cast<double>(v.unsigned_int);
      return {};
    default:
      return std::unexpected(type_error(v, "f64"));
  }
}

Status read_value(const Value& v, StringMap& out) {
  if (v.kind != Value::Kind::object) return std::unexpected(type_error(v, "a map"));
  // Filled aside and moved over at the end, so a bad value half way leaves `out` untouched. The
  // error returned is the string reader's, with the offset of that value.
  StringMap map;
  for (size_t i = 0; i < v.keys.size(); ++i) {
    std::string value;
    if (Status s = read_value(v.items[i], value); !s) return s;
    map.emplace(v.keys[i].name, std::move(value));
  }
  out = std::move(map);
  return {};
}

// Takes a value of any kind and cannot report an error.
Status read_value(const Value& v, Json& out) {
  out = to_json(v);
  return {};
}

RecordReader::RecordReader(const Value& value, std::string_view record_name)
    : value_(value), name_(record_name) {}

// A record may be written as an object or as an array of its fields in order. In the array form
// the key is ignored and the n-th call gets the n-th element, so fields must be asked for in their
// fixed order, each once. Null means the field is absent.
const Value* RecordReader::next(std::string_view key) {
  if (value_.kind == Value::Kind::array) {
    size_t i = index_++;
    return i < value_.items.size() ? &value_.items[i] : nullptr;
  }
  ++index_;
  return value_.find(key);
}

RecordReader& RecordReader::missing(std::string_view key) {
  return take(std::unexpected(Error{fmt::format("missing field `{}`", key), value_.end}));
}

// Keeps the error that comes first in the text, as a reader going through the text in
// order would meet it (a missing field shows only at the closing brace).
RecordReader& RecordReader::take(Status status) {
  if (!status) {
    Error& e = status.error();
    // With a missing field kept at offset 40, a bad value at 12 replaces it, but not the reverse.
    // On equal offsets the earlier report stays, and an error without a position gives way to one
    // that has it.
    if (!error_ ||
        (e.offset != kNoOffset && (error_->offset == kNoOffset || e.offset < error_->offset))) {
      error_ = std::move(e);
    }
  }
  return *this;
}

// To be called once, after the last field: only then is index_ the number of fields the record
// has. An array of 3 elements read with two next() calls gives "invalid length 3" with at most 2
// expected. Unread keys of an object raise no error here, and an error already kept takes
// precedence over the length.
Status RecordReader::finish() {
  if (value_.kind == Value::Kind::array && value_.items.size() > index_ && !error_) {
    error_ = Error{fmt::format("invalid length {}, expected struct {} with at most {} elements",
                               value_.items.size(), name_, index_),
                   value_.end};
  }
  if (error_) return std::unexpected(std::move(*error_));
  return {};
}

// Indents by two spaces and writes non-ASCII characters as they are. Invalid UTF-8 is written as
// the replacement character, where the default handler would throw.
std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace veldra::json
