// SPDX-License-Identifier: GPL-2.0-or-later
// Pixels compressed by encode_pixels: RLE Lossless byte for byte as DCMTK's own codec writes it,
// runs and literals at every boundary of the scheme, and every encoding read back by DCMTK's
// decoders to the very pixels it was given. Compressed files decompressed for a peer by
// decompress_pixels, which believes no declared size its encoded bytes cannot hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrlecce.h>
#include <dcmtk/dcmdata/dcrlecp.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include "dicom_io/error.h"
#include "dicom_io/files.h"
#include "dicom_io/pixels.h"
#include "platform/os.h"
#include "scratch_directory.h"

namespace {

using vorlane::dicom_io::encode_pixels;
using vorlane::dicom_io::EncodedPixels;
using vorlane::dicom_io::Error;

struct Image {
  Uint16 rows = 1, columns = 1, samples = 3, planar = 0;
  Sint32 frames = 1;
  std::vector<std::uint8_t> pixels;
};

DcmDataset attributes_of(const Image& image) {
  DcmDataset dataset;
  dataset.putAndInsertUint16(DCM_Rows, image.rows);
  dataset.putAndInsertUint16(DCM_Columns, image.columns);
  dataset.putAndInsertUint16(DCM_SamplesPerPixel, image.samples);
  dataset.putAndInsertUint16(DCM_BitsAllocated, 8);
  dataset.putAndInsertUint16(DCM_BitsStored, 8);
  dataset.putAndInsertUint16(DCM_HighBit, 7);
  dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
  dataset.putAndInsertString(DCM_PhotometricInterpretation, image.samples == 3 ? "RGB" : "MONOCHROME2");
  if (image.samples > 1) dataset.putAndInsertUint16(DCM_PlanarConfiguration, image.planar);
  if (image.frames > 1) dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(image.frames).c_str());
  return dataset;
}

// The items of a pixel sequence, the basic offset table first, as bytes.
std::vector<std::vector<std::uint8_t>> items_of(DcmPixelSequence& sequence) {
  std::vector<std::vector<std::uint8_t>> items;
  for (unsigned long i = 0; i < sequence.card(); ++i) {
    DcmPixelItem* item = nullptr;
    EXPECT_TRUE(sequence.getItem(item, i).good());
    Uint8* bytes = nullptr;
    if (item->getLength() > 0) {
      EXPECT_TRUE(item->getUint8Array(bytes).good());
    }
    items.emplace_back(bytes, bytes + item->getLength());
  }
  return items;
}

// DCMTK's own RLE codec on the same image.
std::vector<std::vector<std::uint8_t>> dcmtk_rle(const Image& image) {
  DcmDataset dataset = attributes_of(image);
  DcmPixelData placeholder(DCM_PixelData);
  DcmStack stack;
  stack.push(&dataset);
  stack.push(&placeholder);
  DcmPixelSequence* sequence = nullptr;
  OFBool remove = OFFalse;
  const DcmRLECodecParameter parameters;
  EXPECT_TRUE(DcmRLECodecEncoder()
                  .encode(reinterpret_cast<const Uint16*>(image.pixels.data()), static_cast<Uint32>(image.pixels.size()),
                          nullptr, sequence, &parameters, stack, remove)
                  .good());
  std::unique_ptr<DcmPixelSequence> owned(sequence);
  return owned ? items_of(*owned) : std::vector<std::vector<std::uint8_t>>{};
}

// What DCMTK's decoders make of encoded pixels.
std::vector<std::uint8_t> decoded(const Image& image, EncodedPixels encoded) {
  static const bool registered = [] {
    DcmRLEDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    return true;
  }();
  (void)registered;
  DcmDataset dataset = attributes_of(image);
  auto* element = new DcmPixelData(DCM_PixelData);  // the data set owns it once inserted
  element->putOriginalRepresentation(encoded.syntax, nullptr, encoded.sequence.release());
  EXPECT_TRUE(dataset.insert(element).good());
  EXPECT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
  const Uint8* pixels = nullptr;
  unsigned long length = 0;
  EXPECT_TRUE(dataset.findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
  if (pixels == nullptr) return {};
  return {pixels, pixels + std::min<std::size_t>(length, image.pixels.size())};
}

// One row of one sample made of these pieces: (value, count) for a run, or (-1, count) for
// bytes that all differ from their neighbours.
Image row_of(const std::vector<std::pair<int, int>>& pieces) {
  Image image;
  image.samples = 1;
  int next = 0;
  for (const auto& [value, count] : pieces) {
    for (int i = 0; i < count; ++i) {
      image.pixels.push_back(static_cast<std::uint8_t>(value >= 0 ? value : (next += 37) % 251));
    }
  }
  image.columns = static_cast<Uint16>(image.pixels.size());
  return image;
}

TEST(EncodePixels, RleIsWhatDcmtksCodecWritesAndDecodesToThePixels) {
  std::mt19937 random(7);
  auto noisy = [&](Uint16 rows, Uint16 columns, Uint16 samples, Uint16 planar, Sint32 frames, int levels) {
    Image image{rows, columns, samples, planar, frames, {}};
    std::uniform_int_distribution<int> value(0, levels - 1);
    image.pixels.resize(std::size_t{rows} * columns * samples * frames);
    // Runs of random length, so that every boundary meets every kind of piece.
    for (std::size_t i = 0; i < image.pixels.size();) {
      const std::size_t run = std::uniform_int_distribution<std::size_t>(1, 200)(random) % 7 == 0 ? 150 : value(random) % 4;
      const auto byte = static_cast<std::uint8_t>(value(random) * (256 / levels));
      for (std::size_t j = 0; j <= run && i < image.pixels.size(); ++j) image.pixels[i++] = byte;
    }
    return image;
  };
  const std::vector<std::pair<std::string, Image>> cases = {
      {"one byte", row_of({{9, 1}})},
      {"runs of 2, 3, 127, 128, 129, 130 and 256", row_of({{1, 2}, {2, 3}, {3, 127}, {4, 128}, {5, 129}, {6, 130}, {7, 256}})},
      {"literals of 127, 128, 129 and 257", row_of({{-1, 127}, {0, 3}, {-1, 128}, {0, 3}, {-1, 129}, {0, 3}, {-1, 257}})},
      {"a pair inside literals", row_of({{-1, 5}, {8, 2}, {-1, 5}})},
      {"a run at each end", row_of({{8, 9}, {-1, 4}, {9, 9}})},
      {"a pair at the end", row_of({{-1, 4}, {9, 2}})},
      {"a pair alone", row_of({{9, 2}})},
      {"runs across rows are split", [] {
         Image image = row_of({{200, 300}});
         image.rows = 3;
         image.columns = 100;
         return image;
       }()},
      {"RGB pixel by pixel, odd width", noisy(17, 33, 3, 0, 1, 4)},
      {"white RGB rows between drawn ones", [&] {
         Image image = noisy(6, 50, 3, 0, 1, 4);
         for (std::size_t i = 50 * 3; i < 3 * 50 * 3; ++i) image.pixels[i] = 0xFF;
         return image;
       }()},
      {"uniform RGB rows of one and two pixels", [] {
         Image two{3, 2, 3, 0, 1, std::vector<std::uint8_t>(18, 0x40)};
         return two;
       }()},
      {"a uniform RGB row of one pixel", Image{1, 1, 3, 0, 1, {7, 7, 7}}},
      {"grey RGB rows beside coloured ones", [&] {
         const Image grey = noisy(6, 40, 1, 0, 1, 8);
         Image image{6, 40, 3, 0, 1, {}};
         for (std::uint8_t byte : grey.pixels) image.pixels.insert(image.pixels.end(), {byte, byte, byte});
         image.pixels[3 * 40 * 2 + 1] ^= 1;  // one coloured pixel in the third row
         return image;
       }()},
      {"grey RGB rows, each with one sample changed, at every place of the row", [&] {
         // 49 pixels: the grey test compares sixteen at a time and the last one alone.
         const Uint16 columns = 49, rows = 3 * 49;
         const Image grey = noisy(rows, columns, 1, 0, 1, 8);
         Image image{rows, columns, 3, 0, 1, {}};
         for (std::uint8_t byte : grey.pixels) image.pixels.insert(image.pixels.end(), {byte, byte, byte});
         for (std::size_t row = 0; row < rows; ++row) image.pixels[row * 3 * columns + row] ^= 1;
         return image;
       }()},
      {"RGB plane by plane", noisy(9, 40, 3, 1, 1, 3)},
      {"two frames", noisy(5, 7, 3, 0, 2, 2)},
      {"noise", noisy(8, 300, 1, 0, 1, 256)},
  };
  for (const auto& [name, image] : cases) {
    SCOPED_TRACE(name);
    DcmDataset attributes = attributes_of(image);
    EncodedPixels encoded = encode_pixels(attributes, image.pixels.data(), image.pixels.size(), EXS_RLELossless);
    ASSERT_EQ(encoded.syntax, EXS_RLELossless);
    ASSERT_TRUE(encoded.sequence);
    const auto items = items_of(*encoded.sequence);
    EXPECT_EQ(items.size(), 1u + static_cast<std::size_t>(image.frames));
    EXPECT_EQ(items, dcmtk_rle(image));
    EXPECT_EQ(decoded(image, std::move(encoded)), image.pixels);
  }
}

TEST(EncodePixels, JpegLsDecodesToThePixels) {
  Image image{21, 35, 3, 0, 1, {}};
  for (std::size_t i = 0; i < std::size_t{21} * 35 * 3; ++i) image.pixels.push_back(static_cast<std::uint8_t>((i * i) % 253));
  DcmDataset attributes = attributes_of(image);
  EncodedPixels encoded = encode_pixels(attributes, image.pixels.data(), image.pixels.size(), EXS_JPEGLSLossless);
  ASSERT_TRUE(encoded.sequence);
  EXPECT_EQ(encoded.sequence->card(), 2u);
  EXPECT_EQ(decoded(image, std::move(encoded)), image.pixels);
}

TEST(EncodePixels, RefusesWhatItCannotEncode) {
  Image image = row_of({{1, 10}});
  DcmDataset attributes = attributes_of(image);
  EXPECT_THROW(encode_pixels(attributes, image.pixels.data(), image.pixels.size(), EXS_JPEGProcess1), Error);
  // Fewer bytes than the image needs are never read past.
  EXPECT_THROW(encode_pixels(attributes, image.pixels.data(), 9, EXS_RLELossless), Error);
  attributes.putAndInsertUint16(DCM_BitsAllocated, 16);
  EXPECT_THROW(encode_pixels(attributes, image.pixels.data(), image.pixels.size(), EXS_RLELossless), Error);
}

// The process's peak resident memory in KiB, where the system tells it (0 elsewhere).
long peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

// A file in `syntax` whose pixels are those of `encoded`, with the Image Pixel attributes of
// `declared`, as a damaged or hostile file may pair them.
std::unique_ptr<DcmFileFormat> compressed_file(const test_support::ScratchDirectory& directory, const Image& declared,
                                               EncodedPixels encoded) {
  DcmFileFormat file;
  DcmDataset attributes = attributes_of(declared);
  file.getDataset()->copyFrom(attributes);
  file.getDataset()->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
  file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
  const std::filesystem::path path = directory.path() / "compressed.dcm";
  vorlane::platform::PendingFile out(path);
  vorlane::dicom_io::write_file(file, out, std::move(encoded));
  out.publish();
  return vorlane::dicom_io::read_file(path, "compressed file");
}

TEST(DecompressPixels, RefusesFramesTheEncodedBytesCannotHoldBeforeAllocatingThem) {
  static const bool registered = [] {
    DcmRLEDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    return true;
  }();
  (void)registered;
  Image small{21, 35, 3, 0, 1, {}};
  for (std::size_t i = 0; i < std::size_t{21} * 35 * 3; ++i) small.pixels.push_back(static_cast<std::uint8_t>((i * 7) % 251));
  Image huge = small, large = small, frames = small;
  huge.rows = huge.columns = 65535;  // 12.9 GB from a few KB
  large.rows = large.columns = 2000;   // 12 MB: under the ceiling, beyond what RLE packs into the bytes
  frames.frames = 4000;                // 8.8 MB in 4,000 frames of one fragment's bytes
  struct Case {
    const char* name;
    E_TransferSyntax syntax;
    const Image& declared;
    const char* refusal;  // nullptr: decompressed to the very pixels
  };
  const Case cases[] = {
      {"RLE as encoded", EXS_RLELossless, small, nullptr},
      {"JPEG-LS as encoded", EXS_JPEGLSLossless, small, nullptr},
      {"RLE, 65535 x 65535", EXS_RLELossless, huge, "more than the 1073741824"},
      {"JPEG-LS, 65535 x 65535", EXS_JPEGLSLossless, huge, "more than the 1073741824"},
      {"RLE, 2000 x 2000", EXS_RLELossless, large, "encoded bytes can hold"},
      {"RLE, 4000 frames", EXS_RLELossless, frames, "encoded bytes can hold"},
  };
  const test_support::ScratchDirectory directory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DcmDataset attributes = attributes_of(small);
    auto file = compressed_file(directory, c.declared,
                                encode_pixels(attributes, small.pixels.data(), small.pixels.size(), c.syntax));
    const long before = peak_memory_kib();
    if (c.refusal == nullptr) {
      vorlane::dicom_io::decompress_pixels(*file->getDataset(), EXS_LittleEndianExplicit);
      const Uint8* pixels = nullptr;
      unsigned long length = 0;
      ASSERT_TRUE(file->getDataset()->findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
      EXPECT_EQ(std::vector<std::uint8_t>(pixels, pixels + std::min<std::size_t>(length, small.pixels.size())),
                small.pixels);
      continue;
    }
    try {
      vorlane::dicom_io::decompress_pixels(*file->getDataset(), EXS_LittleEndianExplicit);
      ADD_FAILURE() << "decompressed";
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
    }
    EXPECT_LT(peak_memory_kib() - before, 100 * 1024);
  }
}

}  // namespace
