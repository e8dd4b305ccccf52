// SPDX-License-Identifier: GPL-2.0-or-later
// Decompression for a peer, apart from the encoders: it calls the codecs only through the
// toolkit's registered list, so that code which sends files needs no codec library linked.
#include "dicom_io/pixels.h"

#include <cstdint>
#include <string>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

namespace vorlane::dicom_io {

namespace {

// The most bytes of pixels that one encoded byte can stand for, by how each syntax packs them:
// RLE Lossless repeats one byte at most 128 times for two bytes; JPEG-LS codes a run of up to
// 2^15 samples of up to two bytes in one bit; lossy and lossless JPEG spends at least two bits
// on an 8 x 8 block, even with subsampled colour (1,024 is well above what that allows). Zero
// for a syntax whose ratio is not known here: only the fixed ceiling holds then.
std::uint64_t max_decoded_bytes_per_encoded_byte(E_TransferSyntax syntax) {
  if (syntax == EXS_RLELossless) return 64;
  if (syntax == EXS_JPEGLSLossless || syntax == EXS_JPEGLSLossy) return 8 * 32768 * 2;
  if (DcmXfer(syntax).getJPEGProcess8Bit() > 0) return 1024;
  return 0;
}

std::uint64_t declared_us(DcmItem& image, const DcmTagKey& key) {
  Uint16 value = 0;
  return image.findAndGetUint16(key, value).good() ? value : 0;
}

}  // namespace

void decompress_pixels(DcmDataset& dataset, E_TransferSyntax syntax) {
  const E_TransferSyntax original = dataset.getOriginalXfer();
  const std::string refusal = std::string("cannot decompress the pixel data from ") + DcmXfer(original).getXferName();
  DcmElement* element = nullptr;
  if (dataset.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr) {
    throw Error(refusal + ": the file holds no pixel data");
  }
  auto* pixel_data = dynamic_cast<DcmPixelData*>(element);
  DcmPixelSequence* sequence = nullptr;
  if (pixel_data == nullptr || pixel_data->getEncapsulatedRepresentation(original, nullptr, sequence).bad() ||
      sequence == nullptr) {
    throw Error(refusal + ": its pixel data is not encapsulated");
  }
  std::uint64_t encoded = 0;
  for (unsigned long i = 1; i < sequence->card(); ++i) {  // item 0 is the basic offset table
    DcmPixelItem* fragment = nullptr;
    if (sequence->getItem(fragment, i).good() && fragment != nullptr) encoded += fragment->getLength();
  }
  const std::uint64_t bits = declared_us(dataset, DCM_BitsAllocated);
  const std::uint64_t frame = declared_us(dataset, DCM_Rows) * declared_us(dataset, DCM_Columns) *
                              declared_us(dataset, DCM_SamplesPerPixel) * ((bits + 7) / 8);
  Sint32 frames = 1;
  if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
  const std::uint64_t declared = frame * static_cast<std::uint64_t>(frames);
  if (frame > MAX_DECODED_FRAME_BYTES) {
    throw Error(refusal + ": a frame would take " + std::to_string(frame) + " bytes, more than the " +
                std::to_string(MAX_DECODED_FRAME_BYTES) + " that are decompressed for a peer");
  }
  const std::uint64_t ratio = max_decoded_bytes_per_encoded_byte(original);
  if (ratio > 0 && declared > ratio * encoded) {
    throw Error(refusal + ": its frames declare " + std::to_string(declared) + " bytes, more than its " +
                std::to_string(encoded) + " encoded bytes can hold");
  }
  const OFCondition decompressed = dataset.chooseRepresentation(syntax, nullptr);
  if (decompressed.bad() || !dataset.canWriteXfer(syntax)) {
    throw Error(refusal + ": " + (decompressed.bad() ? decompressed.text() : "the toolkit has no decoder for it"));
  }
}

}  // namespace vorlane::dicom_io
