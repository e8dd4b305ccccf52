// The JSON reader. What it accepts is what hosts have always been able to send: the encodings
// recognised from the first bytes, lone surrogates (kept, not replaced), NaN and the
// infinities, integers of any length.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "json/json.h"

namespace json {
namespace {

// Deep enough for any real request, shallow enough that building, destroying and writing
// the value never exhausts the stack.
constexpr int MAX_NESTING = 10000;

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    // Surrogates land here too, as their own three-byte sequences.
    out += static_cast<char>(0xE0 | code_point >> 12);
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code_point >> 18);
    out += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_high_surrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Checks UTF-8 that may carry encoded surrogates and returns it unchanged.
std::string validate_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  auto fail = [&](std::size_t at) -> void {
    throw ParseError("invalid UTF-8 at byte " + std::to_string(at));
  };
  while (i < n) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      fail(i);
    }
    if (i + length > n) fail(i);
    const unsigned char second = byte(i + 1);
    if (second < low || second > high) fail(i);
    for (std::size_t k = 2; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) fail(i);
    }
    i += length;
  }
  return std::string(bytes);
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) throw ParseError("invalid UTF-16: an odd number of bytes");
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t k) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[k]);
    const auto b = static_cast<unsigned char>(bytes[k + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t c = unit(i);
    if (is_high_surrogate(c) && i + 4 <= bytes.size() && is_low_surrogate(unit(i + 2))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    }
    append_utf8(out, c);
  }
  return out;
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
    append_utf8(out, c);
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

  Value parse_document() {
    skip_whitespace();
    Value value = parse_value(0);
    skip_whitespace();
    if (pos_ != text_.size()) fail("unexpected data after the JSON value");
    return value;
  }

 private:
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

  Value parse_value(int depth) {
    if (at_end()) fail("expected a value");
    const char c = text_[pos_];
    switch (c) {
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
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

  Value parse_object(int depth) {
    check_depth(depth);
    ++pos_;  // '{'
    Object object;
    skip_whitespace();
    if (peek() == '}') {
      ++pos_;
      return Value(std::move(object));
    }
    while (true) {
      if (peek() != '"') fail("expected a member name in double quotes");
      std::string key = parse_string();
      skip_whitespace();
      if (peek() != ':') fail("expected ':' after a member name");
      ++pos_;
      skip_whitespace();
      Value value = parse_value(depth);
      object.set(std::move(key), std::move(value));
      skip_whitespace();
      if (peek() == ',') {
        ++pos_;
        skip_whitespace();
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return Value(std::move(object));
      }
      fail("expected ',' or '}' in an object");
    }
  }

  Value parse_array(int depth) {
    check_depth(depth);
    ++pos_;  // '['
    Array array;
    skip_whitespace();
    if (peek() == ']') {
      ++pos_;
      return Value(std::move(array));
    }
    while (true) {
      array.push_back(parse_value(depth));
      skip_whitespace();
      if (peek() == ',') {
        ++pos_;
        skip_whitespace();
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return Value(std::move(array));
      }
      fail("expected ',' or ']' in an array");
    }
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
          if (is_high_surrogate(code) && text_.substr(pos_, 2) == "\\u") {
            const std::size_t second = pos_;
            pos_ += 2;
            const std::uint32_t low = parse_hex4();
            if (is_low_surrogate(low)) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = second;  // not a pair: the second escape stands on its own
            }
          }
          append_utf8(out, code);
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

}  // namespace json
