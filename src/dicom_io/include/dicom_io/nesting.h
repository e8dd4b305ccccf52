// SPDX-License-Identifier: GPL-2.0-or-later
// How deeply an encoded data set nests its sequences, found without recursion, so that data
// sets nested deeper than the toolkit's recursive reader (or the stack of a small thread) can
// take are refused before that reader sees them.
#pragma once

#include "dicom_io/error.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

class DcmInputStream;

namespace vorlane::dicom_io {

// The deepest nesting of sequences taken in. Real identifiers and template files nest a few
// levels; structured reports a few dozen at most. Each level becomes three levels of DICOM JSON
// (attribute, "Value" array, item), so 100 levels stay near 300, far inside what the JSON
// reader takes, and the toolkit's reader needs well under a 1 MB stack for them.
inline constexpr unsigned MAX_SEQUENCE_DEPTH = 100;

// A data set nested deeper than the limit, or one whose structure cannot be followed (so that
// its depth cannot be known).
class NestingError : public Error {
 public:
  using Error::Error;
};

// The data set in `stream`, encoded in `syntax` (a deflated syntax is inflated here), read to
// its end. Throws NestingError.
void check_sequence_nesting(DcmInputStream& stream, E_TransferSyntax syntax, unsigned limit = MAX_SEQUENCE_DEPTH);

// The same for a data set held in memory.
void check_sequence_nesting(const void* bytes, std::size_t size, E_TransferSyntax syntax,
                            unsigned limit = MAX_SEQUENCE_DEPTH);

// A value whose length is no whole number of its VR's values (three bytes of a US, two of an
// AT): no reader can take it as that VR, and the toolkit's pads or cuts it without a word.
class ValueLengthError : public Error {
 public:
  using Error::Error;
};

// The data set held in memory, as check_sequence_nesting looks at it, and each value of a VR
// of fixed-size values (US, SS, UL, SL, FL, FD, AT, OW, OF, OD, OL, OV, UV, SV) at every level
// for its length. Throws NestingError, and ValueLengthError naming the first value that does
// not fit.
void check_value_lengths(const void* bytes, std::size_t size, E_TransferSyntax syntax,
                         unsigned limit = MAX_SEQUENCE_DEPTH);

// The data set of the Part 10 file (preamble, "DICM", file meta information) that `stream`
// reads from its start; `name` names the file in messages. A file without "DICM" after its
// preamble is left alone: the reader refuses it anyway. Throws NestingError.
void check_file_sequence_nesting(DcmInputStream& stream, const std::string& name, unsigned limit = MAX_SEQUENCE_DEPTH);

}  // namespace vorlane::dicom_io
