// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_io/pixels.h"

#include <limits>
#include <string>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcrlecce.h>
#include <dcmtk/dcmdata/dcrlecp.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmjpls/djcodece.h>
#include <dcmtk/dcmjpls/djcparam.h>
#include <dcmtk/dcmjpls/djrparam.h>

namespace vorlane::dicom_io {

bool can_encode_pixels(E_TransferSyntax syntax) {
  return syntax == EXS_RLELossless || syntax == EXS_JPEGLSLossless;
}

EncodedPixels encode_pixels(DcmItem& image, const std::uint8_t* pixels, std::size_t count, E_TransferSyntax syntax) {
  const std::string syntax_name = DcmXfer(syntax).getXferName();
  if (!can_encode_pixels(syntax)) throw Error("cannot encode pixel data in " + syntax_name);
  if (count >= std::numeric_limits<Uint32>::max()) throw Error("cannot encode pixel data of " + std::to_string(count) + " bytes");

  // The codecs are called directly rather than through a registered list and the data set's
  // own change of representation: so they read the pixels where they lie, with no copy in a
  // PixelData element, and nothing process-wide is registered behind the caller's back. They
  // find the image's attributes in the item below the pixel data on the stack.
  DcmPixelData placeholder(DCM_PixelData);
  DcmStack stack;
  stack.push(&image);
  stack.push(&placeholder);
  DcmPixelSequence* sequence = nullptr;  // the codec's, handed to us on success
  OFBool remove_old_representation = OFFalse;
  const auto* words = reinterpret_cast<const Uint16*>(pixels);
  const auto length = static_cast<Uint32>(count);
  OFCondition encoded;
  if (syntax == EXS_RLELossless) {
    // DCMTK's defaults: one fragment per frame, an offset table, the instance left as it is.
    const DcmRLECodecParameter parameters;
    encoded = DcmRLECodecEncoder().encode(words, length, nullptr, sequence, &parameters, stack, remove_old_representation);
  } else {
    // DCMTK's defaults as its encoder registration sets them, except that the pixels are
    // encoded as they are stored ("raw"), which needs no PixelData element to render from.
    const DJLSCodecParameter parameters(OFFalse, 0, 0, 0, 0, 0, OFTrue, EJLSUC_default, OFFalse, EJLSPC_restore, OFFalse,
                                        DJLSCodecParameter::interleaveDefault, OFTrue);
    const DJLSRepresentationParameter lossless(2, OFTrue);
    encoded = DJLSLosslessEncoder().encode(words, length, &lossless, sequence, &parameters, stack, remove_old_representation);
  }
  EncodedPixels result{syntax, std::unique_ptr<DcmPixelSequence>(sequence)};
  if (encoded.bad() || !result.sequence) {
    throw Error("cannot encode the pixel data in " + syntax_name + ": " + (encoded.bad() ? encoded.text() : "no result"));
  }
  return result;
}

}  // namespace vorlane::dicom_io
