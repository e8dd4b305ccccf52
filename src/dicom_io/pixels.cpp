// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_io/pixels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__)
#include <tmmintrin.h>
#define VORLANE_RUNTIME_SSSE3 1
#endif

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmjpls/djcodece.h>
#include <dcmtk/dcmjpls/djcparam.h>
#include <dcmtk/dcmjpls/djrparam.h>

namespace vorlane::dicom_io {

namespace {

// One segment of an RLE frame as it is written: bytes that grow without being cleared or
// copied one at a time first.
class Segment {
 public:
  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return bytes_.get(); }
  // Room for `count` more bytes after the end; what is written there counts once end_at() says
  // where it ends.
  std::uint8_t* room(std::size_t count) {
    if (count > capacity_ - size_) {
      const std::size_t capacity = std::max(2 * capacity_, size_ + count);
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
      bytes_ = std::move(grown);
      capacity_ = capacity;
    }
    return bytes_.get() + size_;
  }
  void end_at(const std::uint8_t* end) { size_ = static_cast<std::size_t>(end - bytes_.get()); }
  void append(const std::uint8_t* bytes, std::size_t count) {
    std::memcpy(room(count), bytes, count);
    size_ += count;
  }
  void clear() { size_ = 0; }
  // Room for `count` bytes in all, made at once: memory that is never written costs nothing, and
  // growing a segment copies it.
  void reserve(std::size_t count) {
    if (count > capacity_) room(count - size_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0, capacity_ = 0;
};

// PackBits as RLE Lossless has it (PS3.5 Annex G): a header byte n, then n + 1 literal bytes
// (n from 0 to 127) or one byte repeated 257 - n times (n from 129 to 255). Like DCMTK's
// encoder, runs of three or more equal bytes (and a pair that ends a row) are repeated and
// shorter ones go into literals; each row of a segment is encoded on its own.
//
// It writes through a pointer into room made for the whole row beforehand, without clearing it:
// a row of type is hundreds of short pieces, and a vector's checks and zeroed bytes for each
// cost as much as finding them.
class PackBitsWriter {
 public:
  explicit PackBitsWriter(Segment& out) : out_(out) {}

  // The longest row a segment has: an image's width.
  static constexpr std::size_t MAX_ROW = std::numeric_limits<Uint16>::max();

  // Encodes one row of a segment, at most MAX_ROW bytes. The row's runs are the maximal runs of
  // equal bytes; one of three or more (or a pair that ends the row) is repeated, the rest goes
  // into literals. Where the runs lie is worked out for the whole row first, as one bit per byte
  // saying whether it equals the next: the edges of anti-aliased type make many short pieces,
  // and finding each by comparing bytes cost more than the rest of the encoder.
  void row(const std::uint8_t* bytes, std::size_t count) {
    if (count > MAX_ROW) throw Error("cannot encode the pixel data in RLE Lossless: a row is too long");
    std::uint64_t equal[MAX_ROW / 64 + 2];
    const std::size_t words = mark_equal_neighbours(bytes, count, equal);
    const Room room(out_, count);
    at_ = room.start();
    std::size_t literal_start = 0;
    for (std::size_t start = first_of_three(equal, words, 0, count); start < count;
         start = first_of_three(equal, words, literal_start, count)) {
      const std::size_t end = first_unmarked(equal, start) + 1;
      literals(bytes + literal_start, start - literal_start);
      repeat(bytes[start], end - start);
      literal_start = end;
    }
    // As DCMTK's encoder has it, a pair that ends the row is a run; within the row it is not.
    if (count - literal_start >= 2 && bytes[count - 1] == bytes[count - 2] &&
        (count == 2 || bytes[count - 3] != bytes[count - 2])) {
      literals(bytes + literal_start, count - 2 - literal_start);
      repeat(bytes[count - 1], 2);
      literal_start = count;
    }
    literals(bytes + literal_start, count - literal_start);
    room.keep(at_);
  }

  // A row of `count` (at least 3) bytes of `value`: what row() makes of it, without the scan.
  void uniform_row(std::uint8_t value, std::size_t count) {
    const Room room(out_, count);
    at_ = room.start();
    repeat(value, count);
    room.keep(at_);
  }

  // Sets bit i of `equal` (64 to a word) where bytes[i] equals bytes[i + 1], for every i but the
  // last; returns how many words the row takes, and leaves one cleared word after them.
  static std::size_t mark_equal_neighbours(const std::uint8_t* bytes, std::size_t count, std::uint64_t* equal) {
    const std::size_t words = (count + 63) / 64;
    std::fill(equal, equal + words + 1, std::uint64_t{0});
    std::size_t i = 0;
#ifdef __SSE2__
    for (; i + 17 <= count; i += 16) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
      const auto same = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, next))));
      equal[i / 64] |= same << (i % 64);
    }
#endif
    for (; i + 1 < count; ++i) {
      if (bytes[i] == bytes[i + 1]) equal[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    return words;
  }

  // The first i from `from` on where bytes i, i + 1 and i + 2 are equal (where a repeated run
  // begins, `from` being the end of the last one), or `count` when there is none.
  static std::size_t first_of_three(const std::uint64_t* equal, std::size_t words, std::size_t from, std::size_t count) {
    std::size_t word = from / 64;
    if (word >= words) return count;
    const auto three = [&](std::size_t w) { return equal[w] & ((equal[w] >> 1) | (equal[w + 1] << 63)); };
    std::uint64_t found = three(word) & (~std::uint64_t{0} << (from % 64));
    while (found == 0) {
      if (++word == words) return count;
      found = three(word);
    }
    return std::min(count, word * 64 + static_cast<std::size_t>(std::countr_zero(found)));
  }

  // The first i from `from` on whose bit is clear: the last byte of the run that holds `from`.
  // The row's last byte has a clear bit, so there is one.
  static std::size_t first_unmarked(const std::uint64_t* equal, std::size_t from) {
    std::size_t word = from / 64;
    std::uint64_t clear = ~equal[word] & (~std::uint64_t{0} << (from % 64));
    while (clear == 0) clear = ~equal[++word];
    return word * 64 + static_cast<std::size_t>(std::countr_zero(clear));
  }

  // The end of the run of bytes equal to bytes[start], compared many at a time.
  static std::size_t run_end(const std::uint8_t* bytes, std::size_t start, std::size_t count) {
    std::size_t end = start + 1;
#ifdef __SSE2__
    // Sixteen at a time where the processor compares them at once (every x86-64).
    const __m128i value = _mm_set1_epi8(static_cast<char>(bytes[start]));
    while (end + 16 <= count) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + end));
      const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, value)));
      if (equal != 0xFFFFu) return end + static_cast<std::size_t>(std::countr_one(equal));
      end += 16;
    }
#endif
    const std::uint64_t pattern = 0x0101010101010101ull * bytes[start];
    while (end + 8 <= count) {
      std::uint64_t word;
      std::memcpy(&word, bytes + end, 8);
      const std::uint64_t differing = word ^ pattern;
      if (differing != 0) {
        // The first differing byte in memory order.
        const int bit = std::endian::native == std::endian::little ? std::countr_zero(differing)
                                                                    : std::countl_zero(differing);
        return end + static_cast<std::size_t>(bit / 8);
      }
      end += 8;
    }
    while (end < count && bytes[end] == bytes[start]) ++end;
    return end;
  }

 private:
  // Room at the end of a segment for what a row of `count` bytes can become at most (twice as
  // many: a piece never takes more than twice its bytes), cut back to what was written.
  class Room {
   public:
    Room(Segment& segment, std::size_t count) : segment_(segment), start_(segment.room(2 * count + 2)) {}
    std::uint8_t* start() const { return start_; }
    void keep(const std::uint8_t* end) const { segment_.end_at(end); }

   private:
    Segment& segment_;
    std::uint8_t* start_;
  };

  void literals(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      const std::size_t chunk = std::min<std::size_t>(count, 128);
      *at_++ = static_cast<std::uint8_t>(chunk - 1);
      std::memcpy(at_, bytes, chunk);
      at_ += chunk;
      bytes += chunk;
      count -= chunk;
    }
  }

  void repeat(std::uint8_t value, std::size_t count) {
    while (count > 0) {
      // A remainder of one byte is a literal: a repeat run holds at least two.
      if (count == 1) return literals(&value, 1);
      const std::size_t chunk = std::min<std::size_t>(count, 128);
      *at_++ = static_cast<std::uint8_t>(257 - chunk);
      *at_++ = value;
      count -= chunk;
    }
  }

  Segment& out_;
  std::uint8_t* at_ = nullptr;
};

// The samples of an interleaved RGB row plane by plane, red, green and blue, from pixel `from`
// on; true when every one of those pixels is grey, its three samples equal (black type on white
// paper), so that the three planes are the same.
bool split_rgb_row_plainly(const std::uint8_t* in, std::size_t columns, std::uint8_t* red, std::uint8_t* green,
                           std::uint8_t* blue, std::size_t from = 0) {
  unsigned differing = 0;
  for (std::size_t x = from; x < columns; ++x) {
    red[x] = in[3 * x];
    green[x] = in[3 * x + 1];
    blue[x] = in[3 * x + 2];
    differing |= static_cast<unsigned>(red[x] ^ green[x]) | static_cast<unsigned>(red[x] ^ blue[x]);
  }
  return differing == 0;
}

#ifdef VORLANE_RUNTIME_SSSE3
// One plane's sixteen samples out of three blocks of sixteen interleaved bytes.
__attribute__((target("ssse3"))) inline __m128i gathered_plane(const __m128i (&block)[3], const __m128i (&of)[3]) {
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(block[0], of[0]), _mm_shuffle_epi8(block[1], of[1])),
                      _mm_shuffle_epi8(block[2], of[2]));
}

// Sixteen pixels at a time with byte shuffles, which every x86-64 processor of the last fifteen
// years has (SSSE3) but the baseline the program is built for does not promise; a plain loop
// of byte copies is as slow as the rest of the encoder together.
__attribute__((target("ssse3"))) bool split_rgb_row_shuffled(const std::uint8_t* in, std::size_t columns,
                                                            std::uint8_t* red, std::uint8_t* green,
                                                            std::uint8_t* blue) {
  constexpr char Z = -1;  // a shuffle index with the high bit set gives a zero byte
  // For each plane, where its sixteen samples sit in the three blocks of sixteen bytes.
  const __m128i red_of[3] = {_mm_setr_epi8(0, 3, 6, 9, 12, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z),
                             _mm_setr_epi8(Z, Z, Z, Z, Z, Z, 2, 5, 8, 11, 14, Z, Z, Z, Z, Z),
                             _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 1, 4, 7, 10, 13)};
  const __m128i green_of[3] = {_mm_setr_epi8(1, 4, 7, 10, 13, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z),
                               _mm_setr_epi8(Z, Z, Z, Z, Z, 0, 3, 6, 9, 12, 15, Z, Z, Z, Z, Z),
                               _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 2, 5, 8, 11, 14)};
  const __m128i blue_of[3] = {_mm_setr_epi8(2, 5, 8, 11, 14, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z),
                              _mm_setr_epi8(Z, Z, Z, Z, Z, 1, 4, 7, 10, 13, Z, Z, Z, Z, Z, Z),
                              _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 0, 3, 6, 9, 12, 15)};
  __m128i differing = _mm_setzero_si128();
  std::size_t x = 0;
  for (; x + 16 <= columns; x += 16) {
    const __m128i* at = reinterpret_cast<const __m128i*>(in + 3 * x);
    const __m128i block[3] = {_mm_loadu_si128(at), _mm_loadu_si128(at + 1), _mm_loadu_si128(at + 2)};
    const __m128i r = gathered_plane(block, red_of), g = gathered_plane(block, green_of),
                  b = gathered_plane(block, blue_of);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(red + x), r);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(green + x), g);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + x), b);
    differing = _mm_or_si128(differing, _mm_or_si128(_mm_xor_si128(r, g), _mm_xor_si128(r, b)));
  }
  const bool grey = _mm_movemask_epi8(_mm_cmpeq_epi8(differing, _mm_setzero_si128())) == 0xFFFF;
  return split_rgb_row_plainly(in, columns, red, green, blue, x) && grey;
}
#endif

bool split_rgb_row(const std::uint8_t* in, std::size_t columns, std::uint8_t* red, std::uint8_t* green,
                   std::uint8_t* blue) {
#ifdef VORLANE_RUNTIME_SSSE3
  static const bool shuffles = __builtin_cpu_supports("ssse3");
  if (shuffles) return split_rgb_row_shuffled(in, columns, red, green, blue);
#endif
  return split_rgb_row_plainly(in, columns, red, green, blue);
}

Uint16 required_us(DcmItem& image, const DcmTagKey& key) {
  Uint16 value = 0;
  if (image.findAndGetUint16(key, value).bad()) {
    throw Error(std::string("cannot encode the pixel data: the image has no ") + DcmTag(key).getTagName());
  }
  return value;
}

// RLE Lossless of 8-bit images: one segment per sample, in sample order, each row on its own;
// one fragment per frame after a basic offset table, as DCMTK's codec lays them out. Ours
// rather than DCMTK's codec, which feeds its encoder byte by byte and costs more than the
// bytes it saves writing; DCMTK's decoders read what this writes.
std::unique_ptr<DcmPixelSequence> encode_rle(DcmItem& image, const std::uint8_t* pixels, std::size_t count) {
  const Uint16 bits_allocated = required_us(image, DCM_BitsAllocated);
  const Uint16 samples = required_us(image, DCM_SamplesPerPixel);
  const Uint16 rows = required_us(image, DCM_Rows), columns = required_us(image, DCM_Columns);
  const Uint16 planar = samples > 1 ? required_us(image, DCM_PlanarConfiguration) : 0;
  Sint32 frames = 1;
  if (image.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
  if (bits_allocated != 8 || samples < 1 || samples > 15 || rows == 0 || columns == 0) {
    throw Error("cannot encode the pixel data in RLE Lossless: only 8-bit images of 1 to 15 samples are encoded");
  }
  const std::size_t plane = std::size_t{rows} * columns, frame_bytes = plane * samples;
  if (count < frame_bytes * static_cast<std::size_t>(frames)) {
    throw Error("cannot encode the pixel data: " + std::to_string(count) + " bytes are fewer than the image needs");
  }

  auto sequence = std::make_unique<DcmPixelSequence>(DCM_PixelSequenceTag);
  auto* offset_table = new DcmPixelItem(DCM_PixelItemTag);  // the sequence owns its items
  sequence->insert(offset_table);
  DcmOffsetList offsets;
  // One segment per sample, filled row by row in one pass over the frame.
  std::vector<Segment> segments(samples);
  std::vector<std::uint8_t> row(std::size_t{columns} * samples);
  const std::size_t row_bytes = std::size_t{columns} * samples;
  for (Sint32 index = 0; index < frames; ++index) {
    const std::uint8_t* source = pixels + frame_bytes * static_cast<std::size_t>(index);
    for (auto& segment : segments) {
      segment.clear();
      // As much as a frame's plane and a row beyond: a page of type needs a tenth of it.
      segment.reserve(plane + 2 * std::size_t{columns} + 2);
    }
    for (Uint16 y = 0; y < rows; ++y) {
      if (planar == 0) {
        const std::uint8_t* in = source + y * row_bytes;
        // A row of one byte value (a blank line of a page) is one run in every segment.
        if (columns >= 3 && PackBitsWriter::run_end(in, 0, row_bytes) == row_bytes) {
          for (auto& segment : segments) PackBitsWriter(segment).uniform_row(in[0], columns);
          continue;
        }
        if (samples == 3) {  // RGB, the pages' case
          std::uint8_t *red = row.data(), *green = red + columns, *blue = green + columns;
          // A row of grey pixels (black type on white paper) is the same in every segment:
          // its red samples are encoded once and copied into the other two.
          const bool grey = split_rgb_row(in, columns, red, green, blue);
          if (grey) {
            const std::size_t before = segments[0].size();
            PackBitsWriter(segments[0]).row(red, columns);
            for (Uint16 sample = 1; sample < 3; ++sample) {
              segments[sample].append(segments[0].data() + before, segments[0].size() - before);
            }
            continue;
          }
        } else {
          for (std::size_t x = 0; x < columns; ++x) {
            for (Uint16 sample = 0; sample < samples; ++sample) row[sample * std::size_t{columns} + x] = in[x * samples + sample];
          }
        }
        for (Uint16 sample = 0; sample < samples; ++sample) {
          PackBitsWriter(segments[sample]).row(row.data() + sample * std::size_t{columns}, columns);
        }
      } else {
        for (Uint16 sample = 0; sample < samples; ++sample) {
          PackBitsWriter(segments[sample]).row(source + sample * plane + std::size_t{y} * columns, columns);
        }
      }
    }
    // The header: the number of segments and where each begins; every segment of even length.
    Uint32 header[16] = {samples};
    std::size_t at = 64;
    for (Uint16 sample = 0; sample < samples; ++sample) {
      if (segments[sample].size() % 2 != 0) {
        const std::uint8_t padding = 0;
        segments[sample].append(&padding, 1);
      }
      header[1 + sample] = static_cast<Uint32>(at);
      at += segments[sample].size();
    }
    // The offset table counts each fragment with its item header of 8 bytes.
    if (at > std::numeric_limits<Uint32>::max() - 8) throw Error("cannot encode the pixel data: a frame is too large");
    // The frame is put together in its fragment's own value, one item per frame.
    auto* fragment = new DcmPixelItem(DCM_PixelItemTag);  // the sequence owns its items
    sequence->insert(fragment);
    Uint8* value = nullptr;
    const OFCondition made = fragment->createUint8Array(static_cast<Uint32>(at), value);
    if (made.bad() || value == nullptr) throw Error(std::string("cannot store an RLE frame: ") + made.text());
    for (int i = 0; i < 16; ++i) {
      for (int b = 0; b < 4; ++b) value[i * 4 + b] = static_cast<std::uint8_t>(header[i] >> (8 * b));
    }
    std::uint8_t* next = value + 64;
    for (const auto& segment : segments) {
      if (segment.size() > 0) std::memcpy(next, segment.data(), segment.size());
      next += segment.size();
    }
    offsets.push_back(static_cast<Uint32>(at + 8));
  }
  const OFCondition table = offset_table->createOffsetTable(offsets);
  if (table.bad()) throw Error(std::string("cannot make the basic offset table: ") + table.text());
  return sequence;
}

}  // namespace

EncodedPixels encode_pixels(DcmItem& image, const std::uint8_t* pixels, std::size_t count, E_TransferSyntax syntax) {
  const std::string syntax_name = DcmXfer(syntax).getXferName();
  if (!can_encode_pixels(syntax)) throw Error("cannot encode pixel data in " + syntax_name);
  if (count >= std::numeric_limits<Uint32>::max()) throw Error("cannot encode pixel data of " + std::to_string(count) + " bytes");

  if (syntax == EXS_RLELossless) return {syntax, encode_rle(image, pixels, count)};

  // DCMTK's codec is called directly rather than through a registered list and the data set's
  // own change of representation: so it reads the pixels where they lie, with no copy in a
  // PixelData element, and nothing process-wide is registered behind the caller's back. It
  // finds the image's attributes in the item below the pixel data on the stack.
  DcmPixelData placeholder(DCM_PixelData);
  DcmStack stack;
  stack.push(&image);
  stack.push(&placeholder);
  DcmPixelSequence* sequence = nullptr;  // the codec's, handed to us on success
  OFBool remove_old_representation = OFFalse;
  // DCMTK's defaults as its encoder registration sets them (one fragment per frame, an offset
  // table, the instance left as it is), except that the pixels are encoded as they are stored
  // ("raw"), which needs no PixelData element to render from.
  const DJLSCodecParameter parameters(OFFalse, 0, 0, 0, 0, 0, OFTrue, EJLSUC_default, OFFalse, EJLSPC_restore, OFFalse,
                                      DJLSCodecParameter::interleaveDefault, OFTrue);
  const DJLSRepresentationParameter lossless(2, OFTrue);
  const OFCondition encoded =
      DJLSLosslessEncoder().encode(reinterpret_cast<const Uint16*>(pixels), static_cast<Uint32>(count), &lossless,
                                   sequence, &parameters, stack, remove_old_representation);
  EncodedPixels result{syntax, std::unique_ptr<DcmPixelSequence>(sequence)};
  if (encoded.bad() || !result.sequence) {
    throw Error("cannot encode the pixel data in " + syntax_name + ": " + (encoded.bad() ? encoded.text() : "no result"));
  }
  return result;
}

}  // namespace vorlane::dicom_io
