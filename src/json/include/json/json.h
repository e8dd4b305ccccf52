// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON value type that the envelope and every command speak, with its reader and writer.
//
// Text is held as generalised UTF-8: ordinary UTF-8, except that a lone surrogate (which a
// request may carry as a "\uD800" escape) is kept as its own three-byte sequence, so that it
// is written back out as the same escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vorlane::json {

class Value;

// Thrown by parse() for text that is not a JSON document.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when a value is read as a type it does not hold.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Array = std::vector<Value>;

// An object keeps its members in insertion order; setting a key that is already there keeps
// its first position and takes the new value.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object() = default;
  Object(std::initializer_list<Member> members);

  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  const std::vector<Member>& members() const { return members_; }
  // Defined below Value: a member pair is a complete type only there, which clang insists on.
  std::size_t size() const;
  bool empty() const;

  bool operator==(const Object& other) const;

 private:
  friend class Value;  // takes the members apart when a value is destroyed
  std::vector<Member> members_;
  std::unordered_map<std::string, std::size_t> index_;
};

// An integer read from a literal without fraction or exponent, kept with all its digits.
struct Integer {
  std::string digits;  // optional '-', then decimal digits without leading zeros; never "-0"
  bool operator==(const Integer&) const = default;
};

// A value already written by serialize(), written again as it stands: many values held as
// their text take a fraction of the memory of the values themselves (the matches of a large
// query, held until the result is written). The reader never makes one.
struct Serialized {
  std::string text;
  bool operator==(const Serialized&) const = default;
};

class Value {
 public:
  enum class Type { Null, Bool, Integer, Double, String, Array, Object, Serialized };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : Value(static_cast<long long>(i)) {}
  Value(long i) : Value(static_cast<long long>(i)) {}
  Value(long long i);
  Value(unsigned i) : Value(static_cast<unsigned long long>(i)) {}
  Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}
  Value(unsigned long long i);
  Value(double d) : data_(d) {}
  Value(Integer i) : data_(std::move(i)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  Value(Serialized s) : data_(std::move(s)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested arrays and objects apart one level at a time: a value nested as deeply as
  // the reader allows is destroyed without a stack frame per level.
  ~Value();

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_integer() const { return type() == Type::Integer; }
  bool is_double() const { return type() == Type::Double; }
  bool is_number() const { return is_integer() || is_double(); }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Each accessor throws TypeError when the value holds another type.
  bool as_bool() const;
  const Integer& as_integer() const;
  double as_double() const;  // an integer converts (to the nearest double, or infinity)
  std::optional<long long> as_int64() const;  // an integer that fits, else nullopt (throws for non-numbers)
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();
  const Serialized& as_serialized() const;

  // The member `key` of an object; nullptr when this is no object or has no such member.
  const Value* get(std::string_view key) const;

  bool operator==(const Value& other) const = default;

 private:
  // Moves the arrays and objects held directly by this one to `pending` and empties it.
  void move_children_into(std::vector<Value>& pending);

  std::variant<std::nullptr_t, bool, Integer, double, std::string, Array, Object, Serialized> data_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

// The name of a type, for error messages ("a string", "an object", ...).
std::string_view type_name(Value::Type type);

// Reads a JSON document from bytes in UTF-8 (with or without a byte-order mark), UTF-16 or
// UTF-32 (either byte order, with or without one), recognised from the first bytes.
// Accepts NaN, Infinity and -Infinity. Throws ParseError.
Value parse(std::string_view bytes);

// Writes a value as pure-ASCII JSON text: ", " and ": " separators, non-ASCII characters
// as lower-case "\u" escapes, doubles in their shortest round-trip form.
std::string serialize(const Value& value);

// Writes `value` as serialize() does, handing the text to `sink` in parts of about 64 KB as it
// is written. Each element of an array in the outer levels (a result's list of matches, say)
// is released once written, so that the value and its text are never both whole in memory.
void serialize_to(Value value, const std::function<void(std::string_view)>& sink);

// Turns generalised UTF-8 into strict UTF-8 by replacing each lone surrogate with U+FFFD,
// for handing text to code that must not see surrogates (file names, DICOM values).
std::string to_strict_utf8(std::string_view text);

}  // namespace vorlane::json
