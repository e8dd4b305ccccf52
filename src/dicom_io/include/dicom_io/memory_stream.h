// SPDX-License-Identifier: GPL-2.0-or-later
// An output stream of the toolkit's into memory: what the encoder writes, or what the network
// layer takes off a connection before read_dataset is given it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcostrma.h>

namespace vorlane::dicom_io {

namespace detail {

// Collects the bytes written into the stream, or drops them.
class ByteConsumer : public DcmConsumer {
 public:
  OFBool good() const override { return OFTrue; }
  OFCondition status() const override { return EC_Normal; }
  OFBool isFlushed() const override { return OFTrue; }
  offile_off_t avail() const override { return std::numeric_limits<std::int32_t>::max(); }
  offile_off_t write(const void* buffer, offile_off_t length) override {
    if (keep) bytes.append(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
    return length;
  }
  void flush() override {}

  bool keep = true;
  std::string bytes;
};

// The consumer is a base so that it exists before the stream that writes into it.
struct ByteConsumerMember {
  ByteConsumer consumer;
};

}  // namespace detail

// With `keep` false the bytes are only counted off, for data that is to be skipped.
class MemoryOutputStream : private detail::ByteConsumerMember, public DcmOutputStream {
 public:
  explicit MemoryOutputStream(bool keep = true) : DcmOutputStream(&consumer) { consumer.keep = keep; }
  const std::string& bytes() const { return consumer.bytes; }
  std::string take_bytes() { return std::move(consumer.bytes); }
};

}  // namespace vorlane::dicom_io
