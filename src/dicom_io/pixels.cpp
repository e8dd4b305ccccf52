// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_io/pixels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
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

// PackBits as RLE Lossless has it (PS3.5 Annex G): a header byte n, then n + 1 literal bytes
// (n from 0 to 127) or one byte repeated 257 - n times (n from 129 to 255). Like DCMTK's
// encoder, runs of three or more equal bytes (and a pair that ends a row) are repeated and
// shorter ones go into literals; each row of a segment is encoded on its own.
class PackBitsWriter {
 public:
  explicit PackBitsWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  // Encodes one row of a segment.
  void row(const std::uint8_t* bytes, std::size_t count) {
    std::size_t literal_start = 0, i = 0;
    while (i < count) {
      // A byte unlike the next (drawn detail, the edges of type) is a literal: no run to look for.
      if (i + 1 < count && bytes[i + 1] != bytes[i]) {
        ++i;
        continue;
      }
      const std::size_t end = run_end(bytes, i, count);
      // A pair is a literal within the row and, as DCMTK's encoder has it, a run at its end.
      if (end - i >= 3 || (end - i == 2 && end == count)) {
        literals(bytes + literal_start, i - literal_start);
        repeat(bytes[i], end - i);
        literal_start = end;
      }
      i = end;
    }
    literals(bytes + literal_start, count - literal_start);
  }

  // A row of `count` (at least 3) bytes of `value`: what row() makes of it, without the scan.
  void uniform_row(std::uint8_t value, std::size_t count) { repeat(value, count); }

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
  void literals(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      const std::size_t chunk = std::min<std::size_t>(count, 128);
      out_.push_back(static_cast<std::uint8_t>(chunk - 1));
      out_.insert(out_.end(), bytes, bytes + chunk);
      bytes += chunk;
      count -= chunk;
    }
  }

  void repeat(std::uint8_t value, std::size_t count) {
    while (count > 0) {
      // A remainder of one byte is a literal: a repeat run holds at least two.
      if (count == 1) return literals(&value, 1);
      const std::size_t chunk = std::min<std::size_t>(count, 128);
      out_.push_back(static_cast<std::uint8_t>(257 - chunk));
      out_.push_back(value);
      count -= chunk;
    }
  }

  std::vector<std::uint8_t>& out_;
};

// True when every pixel of an interleaved RGB row has equal samples (grey: black type on white
// paper): each pixel's second and third byte equals the byte before it.
bool grey_rgb_row(const std::uint8_t* in, std::size_t columns) {
  const std::size_t bytes = 3 * columns;
  std::size_t k = 0;
#ifdef __SSE2__
  // Sixteen pixels at a time: byte k + j + 1 against byte k + j for the 48 values of j, with k
  // at a pixel's first byte; a j whose byte k + j + 1 begins a pixel is left out.
  alignas(16) static constexpr std::uint8_t COMPARED[48] = {
      0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF,
      0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF,
      0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0};
  const __m128i* compared = reinterpret_cast<const __m128i*>(COMPARED);
  for (; k + 49 <= bytes; k += 48) {
    __m128i unequal = _mm_setzero_si128();
    for (int part = 0; part < 3; ++part) {
      const std::uint8_t* at = in + k + 16 * part;
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
      unequal = _mm_or_si128(unequal, _mm_andnot_si128(_mm_cmpeq_epi8(here, next), _mm_load_si128(compared + part)));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(unequal, _mm_setzero_si128())) != 0xFFFF) return false;
  }
#endif
  for (std::size_t x = k / 3; x < columns; ++x) {
    if (in[3 * x] != in[3 * x + 1] || in[3 * x] != in[3 * x + 2]) return false;
  }
  return true;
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
  std::vector<std::vector<std::uint8_t>> segments(samples);
  std::vector<std::uint8_t> row(std::size_t{columns} * samples), frame;
  const std::size_t row_bytes = std::size_t{columns} * samples;
  for (Sint32 index = 0; index < frames; ++index) {
    const std::uint8_t* source = pixels + frame_bytes * static_cast<std::size_t>(index);
    for (auto& segment : segments) {
      segment.clear();
      segment.reserve(plane / 16);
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
          const bool grey = grey_rgb_row(in, columns);
          for (std::size_t x = 0; x < columns; ++x) red[x] = in[3 * x];
          if (!grey) {
            for (std::size_t x = 0; x < columns; ++x) {
              green[x] = in[3 * x + 1];
              blue[x] = in[3 * x + 2];
            }
          }
          if (grey) {
            const std::size_t before = segments[0].size();
            PackBitsWriter(segments[0]).row(red, columns);
            for (Uint16 sample = 1; sample < 3; ++sample) {
              segments[sample].insert(segments[sample].end(), segments[0].begin() + static_cast<std::ptrdiff_t>(before),
                                      segments[0].end());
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
    frame.assign(64, 0);
    Uint32 header[16] = {samples};
    std::size_t at = 64;
    for (Uint16 sample = 0; sample < samples; ++sample) {
      if (segments[sample].size() % 2 != 0) segments[sample].push_back(0);
      header[1 + sample] = static_cast<Uint32>(at);
      at += segments[sample].size();
    }
    if (at >= std::numeric_limits<Uint32>::max()) throw Error("cannot encode the pixel data: a frame is too large");
    frame.reserve(at);
    for (int i = 0; i < 16; ++i) {
      for (int b = 0; b < 4; ++b) frame[i * 4 + b] = static_cast<std::uint8_t>(header[i] >> (8 * b));
    }
    for (const auto& segment : segments) frame.insert(frame.end(), segment.begin(), segment.end());
    const OFCondition stored = sequence->storeCompressedFrame(offsets, frame.data(), static_cast<Uint32>(frame.size()), 0);
    if (stored.bad()) throw Error(std::string("cannot store an RLE frame: ") + stored.text());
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
