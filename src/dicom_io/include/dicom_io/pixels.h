// SPDX-License-Identifier: GPL-2.0-or-later
// Pixel data compressed without loss by the toolkit's codecs, page by page, for write_file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "dicom_io/error.h"

namespace vorlane::dicom_io {

// Pixels as a codec encoded them: the transfer syntax, and the toolkit's pixel sequence (the
// basic offset table's item, then one fragment per frame).
struct EncodedPixels {
  E_TransferSyntax syntax = EXS_Unknown;
  std::unique_ptr<DcmPixelSequence> sequence;
};

// True for the transfer syntaxes encode_pixels writes: RLE Lossless and JPEG-LS Lossless. Inline,
// so that code which only writes pixels already encoded links no codec.
inline bool can_encode_pixels(E_TransferSyntax syntax) {
  return syntax == EXS_RLELossless || syntax == EXS_JPEGLSLossless;
}

// The `count` bytes of uncompressed pixels at `pixels`, laid out as the Image Pixel attributes
// of `image` say (Rows, Columns, SamplesPerPixel, BitsAllocated, PlanarConfiguration, ...),
// compressed in `syntax` without loss, with DCMTK's settings: one fragment per frame and a basic
// offset table. The pixels are read where they are. Several threads may encode at once. Throws
// Error when the codec refuses the image.
EncodedPixels encode_pixels(DcmItem& image, const std::uint8_t* pixels, std::size_t count, E_TransferSyntax syntax);

// The largest frame decompress_pixels makes for a peer: a page of A0 at 144 dots per inch is
// a tenth of it.
inline constexpr std::uint64_t MAX_DECODED_FRAME_BYTES = std::uint64_t{1} << 30;

// Brings the compressed pixel data of `dataset` into `syntax`, an uncompressed transfer syntax,
// for a peer that takes only that; the decoders must be registered. Before anything is
// allocated for the pixels, the frames' declared size (Rows, Columns, SamplesPerPixel,
// BitsAllocated, NumberOfFrames) is held against what their encoded bytes could ever hold in
// the data set's syntax and against MAX_DECODED_FRAME_BYTES: a small file that declares a huge
// image is refused rather than given memory. Throws Error saying why.
void decompress_pixels(DcmDataset& dataset, E_TransferSyntax syntax);

}  // namespace vorlane::dicom_io
