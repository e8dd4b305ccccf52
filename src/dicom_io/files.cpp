// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_io/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/oflog/oflog.h>

#include "dicom_io/elements.h"
#include "dicom_io/memory_stream.h"
#include "dicom_io/nesting.h"
#include "platform/os.h"

namespace vorlane::dicom_io {

namespace fs = std::filesystem;

namespace {

// 128 bytes of preamble and the four bytes "DICM".
constexpr std::size_t PREAMBLE_AND_MAGIC_LENGTH = 132;

void require(const OFCondition& condition, const std::string& what) {
  if (condition.bad()) throw Error(what + ": " + condition.text());
}

// A file the reader may be given: it exists and is a regular file (a FIFO would keep the run
// waiting for a writer, a device might never end).
void require_regular_file(const fs::path& path, const std::string& what) {
  const std::string name = what + " " + platform::utf8_of(path);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) throw Error("cannot open " + name + ": " + error.message());
  if (!fs::exists(status)) throw Error("cannot open " + name + ": no such file");
  if (fs::is_directory(status)) throw Error("cannot open " + name + ": it is a directory");
  if (!fs::is_regular_file(status)) throw Error("cannot open " + name + ": not a regular file");
}

// The toolkit's writer hands its bytes to this consumer, which passes them on to a file that
// takes its target's name only once complete. A failure is kept and reported after the
// toolkit's call has returned, rather than thrown through it.
class PendingFileConsumer : public DcmConsumer {
 public:
  explicit PendingFileConsumer(platform::PendingFile& file) : file_(file) {}
  OFBool good() const override { return failure_.empty(); }
  OFCondition status() const override { return failure_.empty() ? EC_Normal : EC_StreamNotifyClient; }
  OFBool isFlushed() const override { return OFTrue; }
  offile_off_t avail() const override { return good() ? OFstatic_cast(offile_off_t, 1) << 30 : 0; }
  offile_off_t write(const void* buffer, offile_off_t length) override {
    if (!good()) return 0;
    try {
      file_.write(buffer, static_cast<std::size_t>(length));
      return length;
    } catch (const std::exception& error) {
      failure_ = error.what();
      return 0;
    }
  }
  void flush() override {}

  const std::string& failure() const { return failure_; }

 private:
  platform::PendingFile& file_;
  std::string failure_;
};

// DcmOutputStream's constructor is protected: a stream over a consumer of ours.
class ConsumerStream : public DcmOutputStream {
 public:
  explicit ConsumerStream(DcmConsumer* consumer) : DcmOutputStream(consumer) {}
};

}  // namespace

bool has_part10_header(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Error("cannot open " + platform::utf8_of(path) + ": " + std::strerror(errno));
  char head[PREAMBLE_AND_MAGIC_LENGTH];
  file.read(head, sizeof head);
  return file.gcount() == static_cast<std::streamsize>(sizeof head) && std::memcmp(head + 128, "DICM", 4) == 0;
}

std::unique_ptr<DcmFileFormat> read_file(const fs::path& path, const std::string& what, std::uint32_t max_read_length) {
  require_regular_file(path, what);
  const std::string name = what + " " + platform::utf8_of(path);
  // The reader descends into nested sequences by recursion: a file nested too deeply is
  // refused before it can exhaust the stack.
  try {
    check_file_sequence_nesting(path);
  } catch (const NestingError& error) {
    throw NestingError("cannot read " + name + ": " + error.what());
  } catch (const std::runtime_error& error) {
    throw Error("cannot read " + name + ": " + error.what());
  }
  auto file = std::make_unique<DcmFileFormat>();
  const Uint32 limit = max_read_length == READ_ALL_VALUES ? DCM_MaxReadLength : max_read_length;
  require(file->loadFile(path.c_str(), EXS_Unknown, EGL_noChange, limit, ERM_fileOnly), "cannot read " + name);
  if (max_read_length == READ_ALL_VALUES) require(file->loadAllDataIntoMemory(), "cannot read " + name);
  return file;
}

std::unique_ptr<DcmDataset> read_dataset(const void* bytes, std::size_t size, E_TransferSyntax syntax) {
  // The bytes are looked at before the toolkit's recursive reader takes them.
  check_sequence_nesting(bytes, size, syntax);
  auto dataset = std::make_unique<DcmDataset>();
  DcmInputBufferStream input;
  input.setBuffer(bytes, static_cast<offile_off_t>(size));
  input.setEos();
  dataset->transferInit();
  const OFCondition condition = dataset->read(input, syntax);
  dataset->transferEnd();
  require(condition, "the data set does not read");
  return dataset;
}

std::string encode_dataset(DcmDataset& dataset, E_TransferSyntax syntax) {
  if (!dataset.canWriteXfer(syntax)) {
    throw Error(std::string("the data set cannot be encoded in ") + DcmXfer(syntax).getXferName());
  }
  MemoryOutputStream stream;
  dataset.transferInit();
  const OFCondition encoding = dataset.write(stream, syntax, EET_ExplicitLength, nullptr);
  dataset.transferEnd();
  require(encoding, "the data set cannot be encoded");
  return stream.take_bytes();
}

namespace {

// Brings the meta information into line with the data set and names `syntax` in it; the
// values still in another file are read in.
void prepare_for_writing(DcmFileFormat& file, E_TransferSyntax syntax) {
  DcmMetaInfo* meta = file.getMetaInfo();
  DcmDataset* dataset = file.getDataset();
  const char* sop_class = nullptr;
  if (dataset->findAndGetString(DCM_SOPClassUID, sop_class).good() && sop_class != nullptr) {
    require(meta->putAndInsertString(DCM_MediaStorageSOPClassUID, sop_class), "cannot set MediaStorageSOPClassUID");
  }
  const char* sop_instance = nullptr;
  if (dataset->findAndGetString(DCM_SOPInstanceUID, sop_instance).good() && sop_instance != nullptr) {
    require(meta->putAndInsertString(DCM_MediaStorageSOPInstanceUID, sop_instance),
            "cannot set MediaStorageSOPInstanceUID");
  }
  require(meta->putAndInsertString(DCM_TransferSyntaxUID, DcmXfer(syntax).getXferID()), "cannot set TransferSyntaxUID");
  // Values read lazily from another file must be in memory before that file can go away.
  require(dataset->loadAllDataIntoMemory(), "cannot load the data set");
}

// The pixels go last; nothing may follow them in the data set.
void require_no_pixel_data(DcmDataset& dataset, const std::string& target) {
  if (dataset.card() > 0 && dataset.getElement(dataset.card() - 1)->getTag() >= DcmTagKey(DCM_PixelData)) {
    throw Error("cannot write " + target + ": the data set already ends in PixelData");
  }
}

// A Part 10 file's meta information is group 0002 alone; a reader meets anything else first
// and takes the whole file for one without meta information. A data set read from a damaged
// file may carry such an element in its meta information: it is refused, not written.
void require_meta_group_only(DcmMetaInfo& meta, const std::string& target) {
  for (unsigned long i = 0; i < meta.card(); ++i) {
    const DcmTag& tag = meta.getElement(i)->getTag();
    if (tag.getGroup() != 0x0002) {
      throw Error("cannot write " + target + ": its file meta information holds " + std::string(tag.toString().c_str()) +
                  ", which belongs to no file meta information");
    }
  }
}

// Writes the meta information (always explicit VR little endian) and then the data set in
// `syntax`. They are written one after the other, rather than through the toolkit's file
// writer, because that writer puts its own implementation class UID and version name into the
// meta information.
void write_meta_and_dataset(DcmFileFormat& file, platform::PendingFile& out, E_TransferSyntax syntax) {
  DcmMetaInfo* meta = file.getMetaInfo();
  DcmDataset* dataset = file.getDataset();
  const E_TransferSyntax meta_syntax = EXS_LittleEndianExplicit;
  require(meta->computeGroupLengthAndPadding(EGL_withGL, EPD_noChange, meta_syntax, EET_ExplicitLength),
          "cannot compute the file meta information group length");

  PendingFileConsumer consumer(out);
  ConsumerStream stream(&consumer);
  meta->transferInit();
  OFCondition written = meta->write(stream, meta_syntax, EET_ExplicitLength, nullptr);
  meta->transferEnd();
  if (written.good()) {
    dataset->transferInit();
    written = dataset->write(stream, syntax, EET_ExplicitLength, nullptr, EGL_recalcGL, EPD_noChange);
    dataset->transferEnd();
  }
  if (written.good()) {
    stream.flush();
    written = stream.status();
  }
  if (!consumer.failure().empty()) throw Error(consumer.failure());
  if (written.bad()) out.fail(written.text());
}

// The pixels as write_pixel_data takes them: `count` uncompressed bytes at `bytes`, or the
// frames a codec encoded.
struct PixelValue {
  const std::uint8_t* bytes = nullptr;
  std::size_t count = 0;
  DcmPixelSequence* encoded = nullptr;
};

// A sink of bytes: the file being written, or text in memory.
struct StringSink {
  std::string& bytes;
  void write(const void* data, std::size_t size) { bytes.append(static_cast<const char*>(data), size); }
};

// An item tag of the pixel sequence, (FFFE,`element`), with its 32-bit length.
void put_item_header(unsigned char (&at)[8], Uint16 element, Uint32 length) {
  const unsigned char header[8] = {0xFE, 0xFF, static_cast<unsigned char>(element), static_cast<unsigned char>(element >> 8),
                                   static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  std::memcpy(at, header, sizeof header);
}

// The one writer of PixelData (7FE0,0010), in explicit VR little endian, as the last element
// of a data set, written where the pixels lie without a copy: uncompressed pixels as one OB
// value padded to even length; encoded frames as an OB of undefined length holding one item
// per fragment (the basic offset table first), each padded to even length, then the sequence
// delimiter. `what` names the output in messages.
template <class Sink>
void write_pixel_data(Sink& out, const PixelValue& pixels, const std::string& what) {
  static constexpr unsigned char zero_byte = 0;
  const bool encapsulated = pixels.encoded != nullptr;
  if (!encapsulated && pixels.count >= 0xFFFFFFFEu) throw Error("cannot write " + what + ": page image too large");
  // Tag, VR, two reserved bytes, 32-bit length.
  const Uint32 length = encapsulated ? 0xFFFFFFFFu : static_cast<Uint32>(pixels.count + pixels.count % 2);
  unsigned char element[12] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0};
  for (int b = 0; b < 4; ++b) element[8 + b] = static_cast<unsigned char>(length >> (8 * b));
  out.write(element, sizeof element);
  if (!encapsulated) {
    out.write(pixels.bytes, pixels.count);
    if (pixels.count % 2 != 0) out.write(&zero_byte, 1);
    return;
  }
  for (unsigned long i = 0; i < pixels.encoded->card(); ++i) {
    DcmPixelItem* item = nullptr;
    require(pixels.encoded->getItem(item, i), "cannot write " + what);
    Uint8* fragment = nullptr;
    const Uint32 size = item->getLength();
    if (size > 0) require(item->getUint8Array(fragment), "cannot write " + what);
    if (size >= 0xFFFFFFFEu) throw Error("cannot write " + what + ": a fragment of pixel data is too large");
    unsigned char header[8];
    put_item_header(header, 0xE000, size + size % 2);
    out.write(header, sizeof header);
    if (size > 0) out.write(fragment, size);
    if (size % 2 != 0) out.write(&zero_byte, 1);
  }
  unsigned char delimiter[8];
  put_item_header(delimiter, 0xE0DD, 0);
  out.write(delimiter, sizeof delimiter);
}

}  // namespace

void write_file(DcmFileFormat& file, platform::PendingFile& out, const std::uint8_t* pixels, std::size_t count) {
  const std::string target = platform::utf8_of(out.target());
  require_meta_group_only(*file.getMetaInfo(), target);
  prepare_for_writing(file, EXS_LittleEndianExplicit);
  if (pixels != nullptr) require_no_pixel_data(*file.getDataset(), target);
  write_meta_and_dataset(file, out, EXS_LittleEndianExplicit);
  if (pixels != nullptr) write_pixel_data(out, PixelValue{pixels, count, nullptr}, target);
}

void write_file(DcmFileFormat& file, platform::PendingFile& out, EncodedPixels pixels) {
  const std::string target = platform::utf8_of(out.target());
  if (!can_encode_pixels(pixels.syntax) || !pixels.sequence) {
    throw Error("cannot write " + target + ": no encapsulated pixel data to write");
  }
  DcmDataset& dataset = *file.getDataset();
  require_no_pixel_data(dataset, target);
  require_meta_group_only(*file.getMetaInfo(), target);
  prepare_for_writing(file, pixels.syntax);
  write_meta_and_dataset(file, out, pixels.syntax);
  write_pixel_data(out, PixelValue{nullptr, 0, pixels.sequence.get()}, target);
}

void insert_pixel_data(DcmDataset& dataset, const std::uint8_t* pixels, std::size_t count) {
  require_no_pixel_data(dataset, "the data set");
  // Written as a file would hold it, and read back: the element is what write_file writes.
  std::string bytes;
  StringSink sink{bytes};
  write_pixel_data(sink, PixelValue{pixels, count, nullptr}, "the data set");
  std::unique_ptr<DcmDataset> element_only = read_dataset(bytes.data(), bytes.size(), EXS_LittleEndianExplicit);
  bytes = {};
  std::unique_ptr<DcmElement> element(element_only->remove(DcmTagKey(DCM_PixelData)));
  if (!element) throw Error("cannot set PixelData: the encoded element does not read");
  insert_owned(dataset, std::move(element), "PixelData");
}

bool compressed_pixel_data(const DcmXfer& syntax) {
#if PACKAGE_VERSION_NUMBER >= 369
  return syntax.usesEncapsulatedFormat() && syntax.isPixelDataCompressed();
#else
  return syntax.isEncapsulated();
#endif
}

void silence_reader_log() { OFLog::getLogger("dcmtk.dcmdata").setLogLevel(OFLogger::FATAL_LOG_LEVEL); }

}  // namespace vorlane::dicom_io
