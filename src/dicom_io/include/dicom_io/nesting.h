// SPDX-License-Identifier: GPL-2.0-or-later
// How deeply an encoded data set nests its sequences, found without recursion, so that data
// sets nested deeper than the toolkit's recursive reader (or the stack of a small thread) can
// take are refused before that reader sees them; and, for a data set a peer sends, the lengths
// of its values and of the whole, checked as the bytes arrive.
#pragma once

#include "dicom_io/error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcostrma.h>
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
// AT): no reader can take it as that VR, and the toolkit's pads or cuts it without a word. Or a
// text value longer than its VR allows (an LO of more than 64 characters).
class ValueLengthError : public Error {
 public:
  using Error::Error;
};

// The data set held in memory, as check_sequence_nesting looks at it, and its values at every
// level for their lengths: each value of a VR of fixed-size values (US, SS, UL, SL, FL, FD, AT,
// OW, OF, OD, OL, OV, UV, SV) must be a whole number of them, and each value of a text VR no
// longer than the VR allows. A VR whose characters the character set chooses (SH, LO, PN, ST,
// LT) is allowed four bytes per character in any set, so that no real name is refused for the
// bytes of its set. Throws NestingError, and ValueLengthError naming the first value that does
// not fit.
void check_value_lengths(const void* bytes, std::size_t size, E_TransferSyntax syntax,
                         unsigned limit = MAX_SEQUENCE_DEPTH);

// The most a peer's data set may take, as one message (a C-FIND identifier, say): far above any
// real identifier, far below what would strain the memory of a small machine.
inline constexpr std::size_t MAX_RECEIVED_DATASET_BYTES = std::size_t{64} << 20;

// A data set larger than its receiver takes.
class DatasetSizeError : public Error {
 public:
  using Error::Error;
};

namespace detail {

// Checks and keeps the bytes of a data set as they are written into it, piece by piece.
class ReceivingConsumer : public DcmConsumer {
 public:
  ReceivingConsumer(E_TransferSyntax syntax, std::size_t ceiling, std::function<void()> on_refused);
  ~ReceivingConsumer() override;
  ReceivingConsumer(const ReceivingConsumer&) = delete;
  ReceivingConsumer& operator=(const ReceivingConsumer&) = delete;

  OFBool good() const override;
  OFCondition status() const override;
  OFBool isFlushed() const override { return OFTrue; }
  offile_off_t avail() const override;
  offile_off_t write(const void* buffer, offile_off_t length) override;
  void flush() override {}

  bool refused() const;
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The consumer is a base so that it exists before the stream that writes into it.
struct ReceivingConsumerMember {
  ReceivingConsumerMember(E_TransferSyntax syntax, std::size_t ceiling, std::function<void()> on_refused)
      : consumer(syntax, ceiling, std::move(on_refused)) {}
  ReceivingConsumer consumer;
};

}  // namespace detail

// An output stream of the toolkit's for a data set that a peer sends in pieces (the PDVs of a
// DIMSE message), encoded in `syntax`. Each piece is checked as it comes, as check_value_lengths
// checks a whole data set, and kept. At the first fault, or once the data set would pass
// `ceiling` bytes, the stream drops what it kept, takes nothing more and reports itself bad, so
// that no more than one piece beyond the fault is ever looked at; `on_refused` is called then,
// once, so that the receiver can stop taking bytes off the connection at once.
class ReceivedDatasetStream : private detail::ReceivingConsumerMember, public DcmOutputStream {
 public:
  explicit ReceivedDatasetStream(E_TransferSyntax syntax, std::function<void()> on_refused = {},
                                 std::size_t ceiling = MAX_RECEIVED_DATASET_BYTES)
      : detail::ReceivingConsumerMember(syntax, ceiling, std::move(on_refused)), DcmOutputStream(&consumer) {}

  // Whether a fault stopped the taking.
  bool refused() const { return consumer.refused(); }

  // The data set's bytes once its last piece was written. Throws the fault that stopped the
  // taking (ValueLengthError, NestingError, DatasetSizeError), or NestingError when the data set
  // ended before its structure did.
  std::string finish() { return consumer.finish(); }
};

// The data set of the Part 10 file (preamble, "DICM", file meta information) that `stream`
// reads from its start; `name` names the file in messages. A file without "DICM" after its
// preamble is left alone: the reader refuses it anyway. Throws NestingError.
void check_file_sequence_nesting(DcmInputStream& stream, const std::string& name, unsigned limit = MAX_SEQUENCE_DEPTH);

}  // namespace vorlane::dicom_io
