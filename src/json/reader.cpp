// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON reader. What it accepts is what hosts have always been able to send: the encodings
// recognised from the first bytes, lone surrogates (kept, not replaced), NaN and the
// infinities, integers of any length.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"
#include "text/utf16.h"
#include "text/utf8.h"

namespace vorlane::json {
namespace {

// Deep enough for any real request. Reading, writing and destroying a value take no stack
// per level, so the limit is a bound on the work, not on the stack.
constexpr int MAX_NESTING = 10000;

// Checks UTF-8 that may carry encoded surrogates and returns it unchanged.
std::string validate_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const text::Character c = text::decode_utf8(bytes, i, text::Surrogates::Allowed);
    if (!c.valid) throw ParseError("invalid UTF-8 at byte " + std::to_string(i));
    i += c.length;
  }
  return std::string(bytes);
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) throw ParseError("invalid UTF-16: an odd number of bytes");
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t k = 0; k < units.size(); ++k) {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    units[k] = static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  }
  return *text::utf8_of_utf16(units, text::LoneSurrogates::Kept);
}

std::string decode_utf32(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 4 != 0) throw ParseError("invalid UTF-32: the length is not a multiple of four");
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t c = 0;
    for (int k = 0; k < 4; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + (big_endian ? k : 3 - k)]);
      c = c << 8 | b;
    }
    if (c > 0x10FFFF) throw ParseError("invalid UTF-32: code point out of range at byte " + std::to_string(i));
    text::append_utf8(out, c);
  }
  return out;
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// The text as generalised UTF-8, its encoding recognised from the first bytes.
std::string decode_text(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with(b, "\x00\x00\xFE\xFF"sv)) return decode_utf32(b.substr(4), true);
  if (starts_with(b, "\xFF\xFE\x00\x00"sv)) return decode_utf32(b.substr(4), false);
  if (starts_with(b, "\xFE\xFF"sv)) return decode_utf16(b.substr(2), true);
  if (starts_with(b, "\xFF\xFE"sv)) return decode_utf16(b.substr(2), false);
  if (starts_with(b, "\xEF\xBB\xBF"sv)) return validate_utf8(b.substr(3));
  // Without a byte-order mark, JSON text starts with an ASCII character, so the zero bytes
  // around it tell the encoding.
  if (b.size() >= 4) {
    if (b[0] == 0) return b[1] != 0 ? decode_utf16(b, true) : decode_utf32(b, true);
    if (b[1] == 0) return (b[2] != 0 || b[3] != 0) ? decode_utf16(b, false) : decode_utf32(b, false);
  } else if (b.size() == 2) {
    if (b[0] == 0) return decode_utf16(b, true);
    if (b[1] == 0) return decode_utf16(b, false);
  }
  return validate_utf8(b);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Iterative: nesting costs heap, never stack, so the limit holds whatever stack the
  // process was given (Windows gives 1 MB).
  Value parse_document() {
    std::vector<Container> open;
    skip_whitespace();
    for (;;) {
      Value value;
      if (peek() == '[' || peek() == '{') {
        const bool is_object = peek() == '{';
        check_depth(static_cast<int>(open.size()) + 1);
        ++pos_;
        skip_whitespace();
        if (peek() != (is_object ? '}' : ']')) {
          open.push_back(Container{is_object ? Value(Object()) : Value(Array()), {}});
          if (is_object) open.back().key = parse_member_name();
          continue;  // on to the first element
        }
        ++pos_;
        value = is_object ? Value(Object()) : Value(Array());
      } else {
        value = parse_scalar();
      }
      // Hand the finished value to its container, closing every container that ends here.
      for (;;) {
        if (open.empty()) {
          skip_whitespace();
          if (pos_ != text_.size()) fail("unexpected data after the JSON value");
          return value;
        }
        Container& top = open.back();
        const bool is_object = top.value.is_object();
        if (is_object) top.value.as_object().set(std::move(top.key), std::move(value));
        else top.value.as_array().push_back(std::move(value));
        skip_whitespace();
        if (peek() == ',') {
          ++pos_;
          skip_whitespace();
          if (is_object) top.key = parse_member_name();
          break;  // on to the next element
        }
        if (peek() == (is_object ? '}' : ']')) {
          ++pos_;
          value = std::move(top.value);
          open.pop_back();
          continue;
        }
        fail(is_object ? "expected ',' or '}' in an object" : "expected ',' or ']' in an array");
      }
    }
  }

 private:
  struct Container {
    Value value;      // the array or object being filled
    std::string key;  // in an object, the name of the member whose value comes next
  };

  [[noreturn]] void fail(const std::string& what) const {
    throw ParseError(what + " at character offset " + std::to_string(pos_));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  void skip_whitespace() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consume_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A value that is no array or object.
  Value parse_scalar() {
    if (at_end()) fail("expected a value");
    const char c = text_[pos_];
    switch (c) {
      case '"': return Value(parse_string());
      case 'n':
        if (consume_word("null")) return Value();
        break;
      case 't':
        if (consume_word("true")) return Value(true);
        break;
      case 'f':
        if (consume_word("false")) return Value(false);
        break;
      case 'N':
        if (consume_word("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (consume_word("Infinity")) return Value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (consume_word("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
        break;
    }
    fail("expected a value");
  }

  void check_depth(int depth) const {
    if (depth > MAX_NESTING) fail("nesting deeper than " + std::to_string(MAX_NESTING) + " levels");
  }

  // A member name and its colon, leaving the position at the value.
  std::string parse_member_name() {
    if (peek() != '"') fail("expected a member name in double quotes");
    std::string key = parse_string();
    skip_whitespace();
    if (peek() != ':') fail("expected ':' after a member name");
    ++pos_;
    skip_whitespace();
    return key;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Value parse_number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      fail("expected a value");
    }
    const std::size_t integer_end = pos_;
    bool is_integer = true;
    if (peek() == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
      is_integer = false;
      ++pos_;
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t after = pos_ + 1;
      if (after < text_.size() && (text_[after] == '+' || text_[after] == '-')) ++after;
      if (after < text_.size() && is_digit(text_[after])) {
        is_integer = false;
        pos_ = after;
        while (is_digit(peek())) ++pos_;
      }
    }
    const std::string literal(text_.substr(start, pos_ - start));
    if (is_integer) {
      std::string digits(text_.substr(start, integer_end - start));
      if (digits == "-0") digits = "0";
      return Value(Integer{std::move(digits)});
    }
    // strtod rounds correctly and gives infinity for a magnitude beyond the double range.
    return Value(std::strtod(literal.c_str(), nullptr));
  }

  int hex_value(char c) const {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u" at pos_; pos_ is left after them.
  std::uint32_t parse_hex4() {
    if (pos_ + 4 > text_.size()) fail("invalid \\u escape");
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(text_[pos_ + k]);
      if (digit < 0) fail("invalid \\u escape");
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    pos_ += 4;
    return value;
  }

  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("invalid control character in a string");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) fail("unterminated string");
      const char escape = text_[pos_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = parse_hex4();
          if (text::is_high_surrogate(code) && text_.substr(pos_, 2) == "\\u") {
            const std::size_t second = pos_;
            pos_ += 2;
            const std::uint32_t low = parse_hex4();
            if (text::is_low_surrogate(low)) {
              code = text::code_point_of_pair(code, low);
            } else {
              pos_ = second;  // not a pair: the second escape stands on its own
            }
          }
          text::append_utf8(out, code);
          break;
        }
        default:
          --pos_;
          fail("invalid escape in a string");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Value parse(std::string_view bytes) {
  const std::string text = decode_text(bytes);
  return Parser(text).parse_document();
}

}  // namespace vorlane::json
