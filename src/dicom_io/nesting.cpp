// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_io/nesting.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

class Scanner {
 public:
  Scanner(DcmInputStream& stream, unsigned limit, bool check_value_lengths = false)
      : stream_(stream), limit_(limit), check_value_lengths_(check_value_lengths) {}

  void scan(Encoding encoding) {
    frames_.push_back(Frame{Frame::Kind::DataSet, encoding});
    for (;;) {
      close_finished_frames();
      if (frames_.empty()) return;  // a defined-length top level cannot happen; kept for safety
      Frame& frame = frames_.back();
      if (frame.kind == Frame::Kind::DataSet && stream_.eos()) return;
      std::uint16_t group = 0;
      std::uint16_t element = 0;
      if (!read16(group, frame.encoding) || !read16(element, frame.encoding)) fail_structure();
      if (group == ITEM_GROUP) {
        read_item_marker(element);
      } else {
        read_element(group, element);
      }
    }
  }

 private:
  [[noreturn]] static void fail_structure() {
    throw NestingError("the data set's structure cannot be followed (its nesting cannot be checked)");
  }

  [[noreturn]] void fail_depth() const {
    throw NestingError("the data set nests sequences deeper than " + std::to_string(limit_) + " levels");
  }

  void close_finished_frames() {
    while (!frames_.empty() && !frames_.back().undefined_length) {
      if (position_ < frames_.back().end) return;
      if (position_ > frames_.back().end) fail_structure();
      pop();
    }
  }

  void pop() {
    if (frames_.back().kind == Frame::Kind::Sequence) --depth_;
    frames_.pop_back();
  }

  void push(Frame frame, std::uint32_t length) {
    if (frame.kind == Frame::Kind::Sequence && ++depth_ > limit_) fail_depth();
    frame.undefined_length = length == UNDEFINED_LENGTH;
    if (!frame.undefined_length) frame.end = position_ + length;
    frames_.push_back(frame);
  }

  void read_item_marker(std::uint16_t element) {
    Frame& frame = frames_.back();
    std::uint32_t length = 0;
    if (!read32(length, frame.encoding)) fail_structure();
    const bool in_sequence = frame.kind == Frame::Kind::Sequence;
    const bool in_fragments = frame.kind == Frame::Kind::Fragments;
    if (element == ITEM && in_fragments) {
      if (length == UNDEFINED_LENGTH) fail_structure();
      skip(length);
    } else if (element == ITEM && in_sequence) {
      push(Frame{Frame::Kind::Item, frame.encoding}, length);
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
  }

  void read_element(std::uint16_t group, std::uint16_t element) {
    const Frame frame = frames_.back();
    if (frame.kind == Frame::Kind::Sequence || frame.kind == Frame::Kind::Fragments) fail_structure();
    const Encoding encoding = frame.encoding;
    std::uint32_t length = 0;
    char vr[2] = {0, 0};
    if (encoding.explicit_vr) {
      if (!read_bytes(vr, 2) || !is_vr_name(vr)) fail_structure();
      if (has_long_length(vr)) {
        std::uint16_t reserved = 0;
        if (!read16(reserved, encoding) || !read32(length, encoding)) fail_structure();
      } else {
        std::uint16_t short_length = 0;
        if (!read16(short_length, encoding)) fail_structure();
        length = short_length;
      }
    } else if (!read32(length, encoding)) {
      fail_structure();
    }

    const bool undefined = length == UNDEFINED_LENGTH;
    const bool pixel_data = group == 0x7FE0 && element == 0x0010;
    const bool bytes_vr = encoding.explicit_vr && (std::memcmp(vr, "OB", 2) == 0 || std::memcmp(vr, "OW", 2) == 0);
    if (undefined && (bytes_vr || (pixel_data && !encoding.explicit_vr))) {
      push(Frame{Frame::Kind::Fragments, encoding}, length);
      return;
    }
    if (encoding.explicit_vr) {
      if (std::memcmp(vr, "SQ", 2) == 0) {
        push(Frame{Frame::Kind::Sequence, encoding}, length);
      } else if (std::memcmp(vr, "UN", 2) == 0 && undefined) {
        // The reader takes an unknown element of undefined length as a sequence in implicit VR.
        push(Frame{Frame::Kind::Sequence, Encoding{false, false}}, length);
      } else if (undefined) {
        fail_structure();
      } else {
        check_value_length(group, element, vr, length);
        skip(length);
      }
      return;
    }
    const DcmTag tag(group, element);
    if (undefined || tag.getEVR() == EVR_SQ || ((group & 1) != 0 && length >= 8 && begins_with_item(encoding))) {
      // In implicit VR the dictionary names the sequences; a private one is known to the reader
      // through its creator, so whatever starts like a sequence is taken as one here.
      push(Frame{Frame::Kind::Sequence, encoding}, length);
    } else {
      // In implicit VR the dictionary gives the VR too; an element it does not know has none.
      const char* name = tag.getVR().getVRName();
      if (name != nullptr && std::strlen(name) == 2) check_value_length(group, element, name, length);
      skip(length);
    }
  }

  void check_value_length(std::uint16_t group, std::uint16_t element, const char vr[2], std::uint32_t length) const {
    const std::size_t width = check_value_lengths_ ? value_width(vr) : 0;
    if (width == 0 || length % width == 0) return;
    char tag[16];
    std::snprintf(tag, sizeof tag, "(%04x,%04x)", static_cast<unsigned>(group), static_cast<unsigned>(element));
    throw ValueLengthError(std::string(tag) + " " + std::string(vr, 2) + " of " + std::to_string(length) +
                           " bytes, not a whole number of its " + std::to_string(width) + "-byte values");
  }

  bool begins_with_item(Encoding encoding) {
    stream_.mark();
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    const std::uint64_t position = position_;
    const bool item = read16(group, encoding) && read16(element, encoding) && group == ITEM_GROUP && element == ITEM;
    stream_.putback();
    position_ = position;
    return item;
  }

  bool read_bytes(void* buffer, std::size_t size) {
    const offile_off_t got = stream_.read(buffer, static_cast<offile_off_t>(size));
    if (got != static_cast<offile_off_t>(size)) return false;
    position_ += size;
    return true;
  }

  bool read16(std::uint16_t& value, Encoding encoding) {
    unsigned char bytes[2];
    if (!read_bytes(bytes, 2)) return false;
    value = encoding.big_endian ? static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1])
                                : static_cast<std::uint16_t>(bytes[1] << 8 | bytes[0]);
    return true;
  }

  bool read32(std::uint32_t& value, Encoding encoding) {
    unsigned char bytes[4];
    if (!read_bytes(bytes, 4)) return false;
    value = encoding.big_endian
                ? (std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3])
                : (std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[0]);
    return true;
  }

  void skip(std::uint32_t length) {
    if (stream_.skip(length) != static_cast<offile_off_t>(length)) fail_structure();
    position_ += length;
  }

  DcmInputStream& stream_;
  const unsigned limit_;
  const bool check_value_lengths_;
  std::vector<Frame> frames_;
  unsigned depth_ = 0;
  std::uint64_t position_ = 0;
};

Encoding encoding_of(const DcmXfer& syntax) { return Encoding{syntax.isExplicitVR(), syntax.isBigEndian()}; }

}  // namespace

void check_sequence_nesting(DcmInputStream& stream, E_TransferSyntax syntax, unsigned limit) {
  const DcmXfer transfer_syntax(syntax);
  if (transfer_syntax.getStreamCompression() != ESC_none &&
      stream.installCompressionFilter(transfer_syntax.getStreamCompression()).bad()) {
    throw NestingError("the data set cannot be inflated");
  }
  Scanner(stream, limit).scan(encoding_of(transfer_syntax));
}

void check_sequence_nesting(const void* bytes, std::size_t size, E_TransferSyntax syntax, unsigned limit) {
  DcmInputBufferStream stream;
  stream.setBuffer(bytes, static_cast<offile_off_t>(size));
  stream.setEos();
  check_sequence_nesting(stream, syntax, limit);
}

void check_value_lengths(const void* bytes, std::size_t size, E_TransferSyntax syntax, unsigned limit) {
  const DcmXfer transfer_syntax(syntax);
  DcmInputBufferStream stream;
  stream.setBuffer(bytes, static_cast<offile_off_t>(size));
  stream.setEos();
  if (transfer_syntax.getStreamCompression() != ESC_none &&
      stream.installCompressionFilter(transfer_syntax.getStreamCompression()).bad()) {
    throw NestingError("the data set cannot be inflated");
  }
  Scanner(stream, limit, true).scan(encoding_of(transfer_syntax));
}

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
