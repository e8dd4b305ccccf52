// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_io/nesting.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>

#include "text/paths.h"

namespace vorlane::dicom_io {

namespace {

constexpr std::uint32_t UNDEFINED_LENGTH = 0xFFFFFFFF;
constexpr std::uint16_t ITEM_GROUP = 0xFFFE;
constexpr std::uint16_t ITEM = 0xE000;
constexpr std::uint16_t ITEM_END = 0xE00D;
constexpr std::uint16_t SEQUENCE_END = 0xE0DD;

struct Encoding {
  bool explicit_vr = true;
  bool big_endian = false;
};

// Where the scan stands: the data set itself, a sequence, an item of a sequence, or the
// fragments of encapsulated pixel data (items that hold bytes, never elements).
struct Frame {
  enum class Kind { DataSet, Sequence, Item, Fragments } kind;
  Encoding encoding;
  bool undefined_length = true;
  std::uint64_t end = 0;  // with a defined length: the position just past the value
};

// The explicit VRs whose length takes four bytes after two reserved ones.
bool has_long_length(const char vr[2]) {
  static constexpr const char* LONG_FORMS[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV",
                                               "UC", "UN", "UR", "UT", "UV"};
  for (const char* form : LONG_FORMS) {
    if (vr[0] == form[0] && vr[1] == form[1]) return true;
  }
  return false;
}

bool is_vr_name(const char vr[2]) {
  return vr[0] >= 'A' && vr[0] <= 'Z' && vr[1] >= 'A' && vr[1] <= 'Z' && DcmVR(std::string(vr, 2).c_str()).isStandard();
}

// The size of one value of the VRs whose values have a fixed size; 0 for the others.
std::size_t value_width(const char vr[2]) {
  struct Width {
    const char* vr;
    std::size_t bytes;
  };
  static constexpr Width WIDTHS[] = {{"US", 2}, {"SS", 2}, {"OW", 2}, {"UL", 4}, {"SL", 4}, {"FL", 4}, {"AT", 4},
                                     {"OF", 4}, {"OL", 4}, {"FD", 8}, {"OD", 8}, {"OV", 8}, {"UV", 8}, {"SV", 8}};
  for (const Width& width : WIDTHS) {
    if (std::memcmp(width.vr, vr, 2) == 0) return width.bytes;
  }
  return 0;
}

// The longest value of a text VR, in bytes, as a peer may send it. The VRs of the default
// repertoire count bytes (dates, times and date-times as long as a range of them, which an
// archive may echo from the query); those whose characters the data set's character set
// chooses count characters, and a character takes up to four bytes in the sets DICOM knows
// (UTF-8, GB18030), so they are allowed four bytes per character whatever set is declared:
// a name an archive writes in a set other than it declares is not refused for its bytes. A
// person name counts per component group. UC, UR and UT have no limit short of the data set's.
struct TextLimit {
  const char* vr;
  std::size_t bytes;
  bool several_values;  // a backslash parts the values
  bool component_groups;
};

constexpr std::size_t BYTES_PER_CHARACTER = 4;
constexpr TextLimit TEXT_LIMITS[] = {
    {"AE", 16, true, false},   {"AS", 4, true, false},   {"CS", 16, true, false},
    {"DA", 18, true, false},   {"DS", 16, true, false},  {"DT", 54, true, false},
    {"IS", 12, true, false},   {"TM", 28, true, false},  {"UI", 64, true, false},
    {"SH", 16 * BYTES_PER_CHARACTER, true, false},      {"LO", 64 * BYTES_PER_CHARACTER, true, false},
    {"PN", 64 * BYTES_PER_CHARACTER, true, true},       {"ST", 1024 * BYTES_PER_CHARACTER, false, false},
    {"LT", 10240 * BYTES_PER_CHARACTER, false, false},
};

const TextLimit* text_limit(const char vr[2]) {
  for (const TextLimit& limit : TEXT_LIMITS) {
    if (std::memcmp(limit.vr, vr, 2) == 0) return &limit;
  }
  return nullptr;
}

std::string tag_text(std::uint16_t group, std::uint16_t element) {
  char tag[16];
  std::snprintf(tag, sizeof tag, "(%04x,%04x)", static_cast<unsigned>(group), static_cast<unsigned>(element));
  return tag;
}

// Follows an encoded data set through its elements, items and sequences without recursion, fed
// the bytes as they come, in pieces of any size: whatever the scan needs of a header is kept
// until the header is whole, and values are only counted off (and, for the checks of a
// received data set, looked at byte by byte). Throws at the first fault it finds.
class Scanner {
 public:
  Scanner(Encoding encoding, unsigned limit, bool received) : limit_(limit), received_(received) {
    frames_.push_back(Frame{Frame::Kind::DataSet, encoding});
  }

  std::uint64_t position() const { return position_; }

  void feed(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      std::size_t taken = 0;
      switch (state_) {
        case State::Header:
          if (header_size_ == 0) close_finished_frames();
          taken = std::min(size, header_needed_ - header_size_);
          std::memcpy(header_ + header_size_, data, taken);
          header_size_ += taken;
          position_ += taken;
          if (header_size_ == header_needed_) read_header();
          break;
        case State::Value:
          taken = static_cast<std::size_t>(std::min<std::uint64_t>(size, value_left_));
          if (text_ != nullptr) check_text(data, taken);
          value_left_ -= taken;
          position_ += taken;
          if (value_left_ == 0) start_header();
          break;
        case State::Peek:
          taken = std::min(size, header_needed_ - header_size_);
          std::memcpy(header_ + header_size_, data, taken);
          header_size_ += taken;
          position_ += taken;
          if (header_size_ == header_needed_) decide_peeked();
          break;
      }
      data += taken;
      size -= taken;
    }
  }

  // The data set has ended: it must end between two elements of its top level.
  void finish() {
    if (state_ != State::Header || header_size_ != 0) fail_structure();
    close_finished_frames();
    if (frames_.size() != 1 || frames_.back().kind != Frame::Kind::DataSet) fail_structure();
  }

 private:
  enum class State { Header, Value, Peek };

  [[noreturn]] static void fail_structure() {
    throw NestingError("the data set's structure cannot be followed (its nesting cannot be checked)");
  }

  [[noreturn]] void fail_depth() const {
    throw NestingError("the data set nests sequences deeper than " + std::to_string(limit_) + " levels");
  }

  void start_header() {
    state_ = State::Header;
    header_size_ = 0;
    header_needed_ = 4;
    text_ = nullptr;
  }

  void close_finished_frames() {
    while (!frames_.empty() && !frames_.back().undefined_length) {
      if (position_ < frames_.back().end) return;
      if (position_ > frames_.back().end) fail_structure();
      pop();
    }
    // A defined-length top level cannot happen; kept for safety.
    if (frames_.empty()) fail_structure();
  }

  void pop() {
    if (frames_.back().kind == Frame::Kind::Sequence) --depth_;
    frames_.pop_back();
  }

  void push(Frame frame, std::uint32_t length, std::uint64_t value_start) {
    if (frame.kind == Frame::Kind::Sequence && ++depth_ > limit_) fail_depth();
    frame.undefined_length = length == UNDEFINED_LENGTH;
    if (!frame.undefined_length) frame.end = value_start + length;
    frames_.push_back(frame);
  }

  std::uint16_t u16(std::size_t at, Encoding encoding) const {
    return encoding.big_endian ? static_cast<std::uint16_t>(header_[at] << 8 | header_[at + 1])
                               : static_cast<std::uint16_t>(header_[at + 1] << 8 | header_[at]);
  }

  std::uint32_t u32(std::size_t at, Encoding encoding) const {
    const unsigned char* b = header_ + at;
    return encoding.big_endian
               ? (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3])
               : (std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0]);
  }

  // Called each time the header holds as many bytes as asked for: asks for more while the
  // header is not whole, and acts on it once it is.
  void read_header() {
    const Frame& frame = frames_.back();
    const Encoding encoding = frame.encoding;
    const std::uint16_t group = u16(0, encoding);
    const std::uint16_t element = u16(2, encoding);
    if (group == ITEM_GROUP) {
      if (header_size_ < 8) {
        header_needed_ = 8;
        return;
      }
      return read_item_marker(element, u32(4, encoding));
    }
    if (frame.kind == Frame::Kind::Sequence || frame.kind == Frame::Kind::Fragments) fail_structure();
    if (!encoding.explicit_vr) {
      if (header_size_ < 8) {
        header_needed_ = 8;
        return;
      }
      return read_implicit_element(group, element, u32(4, encoding));
    }
    if (header_size_ < 6) {
      header_needed_ = 6;
      return;
    }
    const char vr[2] = {static_cast<char>(header_[4]), static_cast<char>(header_[5])};
    if (!is_vr_name(vr)) fail_structure();
    const std::size_t whole = has_long_length(vr) ? 12 : 8;
    if (header_size_ < whole) {
      header_needed_ = whole;
      return;
    }
    read_explicit_element(group, element, vr, whole == 12 ? u32(8, encoding) : u16(6, encoding));
  }

  void read_item_marker(std::uint16_t element, std::uint32_t length) {
    const Frame& frame = frames_.back();
    const bool in_sequence = frame.kind == Frame::Kind::Sequence;
    const bool in_fragments = frame.kind == Frame::Kind::Fragments;
    if (element == ITEM && in_fragments) {
      if (length == UNDEFINED_LENGTH) fail_structure();
      return skip(length, nullptr, 0, 0);
    }
    if (element == ITEM && in_sequence) {
      push(Frame{Frame::Kind::Item, frame.encoding}, length, position_);
    } else if (element == ITEM_END && frame.kind == Frame::Kind::Item && frame.undefined_length) {
      pop();
    } else if (element == SEQUENCE_END && (in_sequence || in_fragments) && frame.undefined_length) {
      pop();
    } else if (element == ITEM_END || element == SEQUENCE_END) {
      // A stray delimiter, which the reader passes over.
      if (length != 0) fail_structure();
    } else {
      fail_structure();
    }
    start_header();
  }

  void read_explicit_element(std::uint16_t group, std::uint16_t element, const char vr[2], std::uint32_t length) {
    const Encoding encoding = frames_.back().encoding;
    const bool undefined = length == UNDEFINED_LENGTH;
    const bool bytes_vr = std::memcmp(vr, "OB", 2) == 0 || std::memcmp(vr, "OW", 2) == 0;
    if (undefined && bytes_vr) {
      push(Frame{Frame::Kind::Fragments, encoding}, length, position_);
    } else if (std::memcmp(vr, "SQ", 2) == 0) {
      push(Frame{Frame::Kind::Sequence, encoding}, length, position_);
    } else if (std::memcmp(vr, "UN", 2) == 0 && undefined) {
      // The reader takes an unknown element of undefined length as a sequence in implicit VR.
      push(Frame{Frame::Kind::Sequence, Encoding{false, false}}, length, position_);
    } else if (undefined) {
      fail_structure();
    } else {
      return skip(length, vr, group, element);
    }
    start_header();
  }

  void read_implicit_element(std::uint16_t group, std::uint16_t element, std::uint32_t length) {
    const Encoding encoding = frames_.back().encoding;
    const bool undefined = length == UNDEFINED_LENGTH;
    const bool pixel_data = group == 0x7FE0 && element == 0x0010;
    if (undefined && pixel_data) {
      push(Frame{Frame::Kind::Fragments, encoding}, length, position_);
      return start_header();
    }
    const DcmTag tag(group, element);
    if (undefined || tag.getEVR() == EVR_SQ) {
      push(Frame{Frame::Kind::Sequence, encoding}, length, position_);
      return start_header();
    }
    // In implicit VR the dictionary gives the VR; an element it does not know has none.
    const char* name = tag.getVR().getVRName();
    const char* vr = name != nullptr && std::strlen(name) == 2 ? name : nullptr;
    if ((group & 1) != 0 && length >= 8) {
      // A private sequence is known to the reader through its creator, so whatever starts like
      // a sequence is taken as one: the first four bytes of the value decide.
      check_fixed_width(group, element, vr, length);
      peek_ = Peeked{group, element, vr, length, position_};
      state_ = State::Peek;
      header_size_ = 0;
      header_needed_ = 4;
      return;
    }
    skip(length, vr, group, element);
  }

  void decide_peeked() {
    const Encoding encoding = frames_.back().encoding;
    if (u16(0, encoding) == ITEM_GROUP && u16(2, encoding) == ITEM) {
      push(Frame{Frame::Kind::Sequence, encoding}, peek_.length, peek_.value_start);
      // The four bytes begin the item's header.
      state_ = State::Header;
      text_ = nullptr;
      header_needed_ = 8;
      return;
    }
    start_value(peek_.length - 4, peek_.vr, peek_.group, peek_.element);
    if (text_ != nullptr) check_text(header_, 4);
  }

  void check_fixed_width(std::uint16_t group, std::uint16_t element, const char* vr, std::uint32_t length) const {
    const std::size_t width = received_ && vr != nullptr ? value_width(vr) : 0;
    if (width == 0 || length % width == 0) return;
    throw ValueLengthError(tag_text(group, element) + " " + std::string(vr, 2) + " of " + std::to_string(length) +
                           " bytes, not a whole number of its " + std::to_string(width) + "-byte values");
  }

  // A value of `length` bytes follows; it is counted off, and a received one checked.
  void skip(std::uint32_t length, const char* vr, std::uint16_t group, std::uint16_t element) {
    check_fixed_width(group, element, vr, length);
    start_value(length, vr, group, element);
  }

  void start_value(std::uint64_t length, const char* vr, std::uint16_t group, std::uint16_t element) {
    text_ = received_ && vr != nullptr ? text_limit(vr) : nullptr;
    text_group_ = group;
    text_element_ = element;
    text_run_ = 0;
    value_left_ = length;
    if (length == 0) return start_header();
    state_ = State::Value;
  }

  void check_text(const unsigned char* data, std::size_t size) {
    const TextLimit& limit = *text_;
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char c = data[i];
      if ((limit.several_values && c == '\\') || (limit.component_groups && c == '=')) {
        text_run_ = 0;
      } else if (++text_run_ > limit.bytes) {
        throw ValueLengthError(tag_text(text_group_, text_element_) + " " + std::string(limit.vr, 2) +
                               " with a value of more than " + std::to_string(limit.bytes) +
                               " bytes, longer than its VR allows");
      }
    }
  }

  struct Peeked {
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    const char* vr = nullptr;
    std::uint32_t length = 0;
    std::uint64_t value_start = 0;
  };

  const unsigned limit_;
  const bool received_;
  std::vector<Frame> frames_;
  unsigned depth_ = 0;
  std::uint64_t position_ = 0;
  State state_ = State::Header;
  unsigned char header_[12] = {};
  std::size_t header_size_ = 0;
  std::size_t header_needed_ = 4;
  std::uint64_t value_left_ = 0;
  const TextLimit* text_ = nullptr;
  std::uint16_t text_group_ = 0;
  std::uint16_t text_element_ = 0;
  std::size_t text_run_ = 0;
  Peeked peek_;
};

Encoding encoding_of(const DcmXfer& syntax) { return Encoding{syntax.isExplicitVR(), syntax.isBigEndian()}; }

void scan(DcmInputStream& stream, E_TransferSyntax syntax, unsigned limit, bool received) {
  const DcmXfer transfer_syntax(syntax);
  if (transfer_syntax.getStreamCompression() != ESC_none &&
      stream.installCompressionFilter(transfer_syntax.getStreamCompression()).bad()) {
    throw NestingError("the data set cannot be inflated");
  }
  Scanner scanner(encoding_of(transfer_syntax), limit, received);
  unsigned char buffer[16384];
  while (!stream.eos()) {
    const offile_off_t got = stream.read(buffer, sizeof buffer);
    if (got <= 0) break;
    scanner.feed(buffer, static_cast<std::size_t>(got));
  }
  scanner.finish();
}

void scan(const void* bytes, std::size_t size, E_TransferSyntax syntax, unsigned limit, bool received) {
  if (DcmXfer(syntax).getStreamCompression() == ESC_none) {
    Scanner scanner(encoding_of(DcmXfer(syntax)), limit, received);
    scanner.feed(static_cast<const unsigned char*>(bytes), size);
    return scanner.finish();
  }
  DcmInputBufferStream stream;
  stream.setBuffer(bytes, static_cast<offile_off_t>(size));
  stream.setEos();
  scan(stream, syntax, limit, received);
}

}  // namespace

void check_sequence_nesting(DcmInputStream& stream, E_TransferSyntax syntax, unsigned limit) {
  scan(stream, syntax, limit, false);
}

void check_sequence_nesting(const void* bytes, std::size_t size, E_TransferSyntax syntax, unsigned limit) {
  scan(bytes, size, syntax, limit, false);
}

void check_value_lengths(const void* bytes, std::size_t size, E_TransferSyntax syntax, unsigned limit) {
  scan(bytes, size, syntax, limit, true);
}

namespace detail {

struct ReceivingConsumer::State {
  State(E_TransferSyntax syntax, std::size_t ceiling, std::function<void()> on_refused)
      : syntax(syntax), ceiling(ceiling), on_refused(std::move(on_refused)) {
    // A deflated data set is checked once it is whole, inflated; the ceiling still bounds it.
    if (DcmXfer(syntax).getStreamCompression() == ESC_none) scanner.emplace(encoding_of(DcmXfer(syntax)), MAX_SEQUENCE_DEPTH, true);
  }

  E_TransferSyntax syntax;
  std::size_t ceiling;
  std::function<void()> on_refused;
  std::optional<Scanner> scanner;
  std::string bytes;
  std::exception_ptr fault;
};

ReceivingConsumer::ReceivingConsumer(E_TransferSyntax syntax, std::size_t ceiling, std::function<void()> on_refused)
    : state_(std::make_unique<State>(syntax, ceiling, std::move(on_refused))) {}

ReceivingConsumer::~ReceivingConsumer() = default;

OFBool ReceivingConsumer::good() const { return state_->fault == nullptr; }

OFCondition ReceivingConsumer::status() const { return good() ? EC_Normal : EC_InvalidStream; }

offile_off_t ReceivingConsumer::avail() const {
  return good() ? std::numeric_limits<std::int32_t>::max() : 0;
}

offile_off_t ReceivingConsumer::write(const void* buffer, offile_off_t length) {
  State& state = *state_;
  if (state.fault != nullptr) return 0;
  const auto size = static_cast<std::size_t>(length);
  try {
    if (size > state.ceiling - state.bytes.size()) {
      throw DatasetSizeError("the data set is larger than the " + std::to_string(state.ceiling >> 20) +
                             " MiB taken from a peer");
    }
    if (state.scanner) state.scanner->feed(static_cast<const unsigned char*>(buffer), size);
    state.bytes.append(static_cast<const char*>(buffer), size);
  } catch (const Error&) {
    state.fault = std::current_exception();
    std::string().swap(state.bytes);
    if (state.on_refused) state.on_refused();
    return 0;
  }
  return length;
}

bool ReceivingConsumer::refused() const { return state_->fault != nullptr; }

std::string ReceivingConsumer::finish() {
  State& state = *state_;
  if (state.fault != nullptr) std::rethrow_exception(state.fault);
  if (state.scanner) {
    state.scanner->finish();
  } else {
    check_value_lengths(state.bytes.data(), state.bytes.size(), state.syntax);
  }
  return std::move(state.bytes);
}

}  // namespace detail

void check_file_sequence_nesting(DcmInputStream& stream, const std::string& name, unsigned limit) {
  char head[132];
  if (stream.read(head, sizeof head) != static_cast<offile_off_t>(sizeof head) || std::memcmp(head + 128, "DICM", 4) != 0) {
    return;
  }
  // The file meta information: group 0002 in explicit VR little endian, ahead of the data set.
  std::string syntax_uid;
  for (;;) {
    stream.mark();
    unsigned char tag[4];
    if (stream.read(tag, 4) != 4) return;  // meta information alone: nothing nested
    const unsigned group = tag[1] << 8 | tag[0];
    const unsigned element = tag[3] << 8 | tag[2];
    if (group != 0x0002) {
      stream.putback();
      break;
    }
    char vr[2];
    std::uint32_t length = 0;
    if (stream.read(vr, 2) != 2) throw NestingError("the file meta information of " + name + " is cut short");
    unsigned char length_bytes[4] = {0, 0, 0, 0};
    if (has_long_length(vr)) {
      if (stream.read(length_bytes, 2) != 2 || stream.read(length_bytes, 4) != 4) {
        throw NestingError("the file meta information of " + name + " is cut short");
      }
      length = std::uint32_t{length_bytes[3]} << 24 | std::uint32_t{length_bytes[2]} << 16 |
               std::uint32_t{length_bytes[1]} << 8 | length_bytes[0];
    } else {
      if (stream.read(length_bytes, 2) != 2) throw NestingError("the file meta information of " + name + " is cut short");
      length = std::uint32_t{length_bytes[1]} << 8 | length_bytes[0];
    }
    if (length == UNDEFINED_LENGTH || length > (1u << 20)) {
      throw NestingError("the file meta information of " + name + " cannot be followed");
    }
    if (element == 0x0010) {
      syntax_uid.resize(length);
      if (stream.read(syntax_uid.data(), length) != static_cast<offile_off_t>(length)) {
        throw NestingError("the file meta information of " + name + " is cut short");
      }
      while (!syntax_uid.empty() && (syntax_uid.back() == '\0' || syntax_uid.back() == ' ')) syntax_uid.pop_back();
    } else if (stream.skip(length) != static_cast<offile_off_t>(length)) {
      throw NestingError("the file meta information of " + name + " is cut short");
    }
  }
  const DcmXfer syntax(syntax_uid.c_str());
  // A syntax the reader does not know is refused by the reader itself.
  if (syntax.getXfer() == EXS_Unknown) return;
  try {
    check_sequence_nesting(stream, syntax.getXfer(), limit);
  } catch (const NestingError& error) {
    throw NestingError(name + ": " + error.what());
  }
}

}  // namespace vorlane::dicom_io
