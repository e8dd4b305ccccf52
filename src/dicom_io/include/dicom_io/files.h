// SPDX-License-Identifier: GPL-2.0-or-later
// The one door into DICOM files and encoded data sets. Every Part 10 file and every data set in
// bytes that this project reads or writes passes here, so that what guards the toolkit's reader
// (the sequence nesting check, regular files only) cannot be forgotten by a caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "dicom_io/error.h"
#include "dicom_io/pixels.h"

namespace vorlane::platform {
class PendingFile;
}

namespace vorlane::dicom_io {

// Every value is read into memory.
inline constexpr std::uint32_t READ_ALL_VALUES = 0xFFFFFFFFu;

// Reads the Part 10 file at `path`: a regular file, opened once, whose sequences nest no deeper
// than the reader can take. Values longer than `max_read_length` bytes stay in the file and are
// read from the same open file when they are used, while the result lives. `what` names the
// file in messages ("template", "the file to upload"). Throws Error "cannot open <what> <path>:
// <reason>" for a file that is missing or no regular file, "cannot read <what> <path>: <reason>"
// for one that does not read.
std::unique_ptr<DcmFileFormat> read_file(const std::filesystem::path& path, const std::string& what,
                                         std::uint32_t max_read_length = READ_ALL_VALUES);

// The same, but nullptr when the file does not begin as a Part 10 file does (a 128-byte
// preamble, then "DICM").
std::unique_ptr<DcmFileFormat> read_part10_file(const std::filesystem::path& path, const std::string& what,
                                                std::uint32_t max_read_length = READ_ALL_VALUES);

// The data set encoded in `syntax` in `size` bytes at `bytes` (a C-FIND identifier, say).
// Throws NestingError for one nested too deeply, Error when it does not read.
std::unique_ptr<DcmDataset> read_dataset(const void* bytes, std::size_t size, E_TransferSyntax syntax);

// `dataset` encoded in `syntax` with explicit lengths. Throws Error when it cannot be.
std::string encode_dataset(DcmDataset& dataset, E_TransferSyntax syntax);

// Writes `file` into `out` as a Part 10 file in explicit VR little endian, its file meta
// information brought into line with the data set first (MediaStorageSOPClassUID and
// MediaStorageSOPInstanceUID from the data set). With `pixels`, the data set holds no PixelData:
// the `count` bytes are written after it as its PixelData (OB) from where they are, without a
// copy in the data set. Values still in another file are read in first.
void write_file(DcmFileFormat& file, platform::PendingFile& out, const std::uint8_t* pixels = nullptr,
                std::size_t count = 0);

// The same with compressed pixels (encode_pixels): the file meta information names their
// transfer syntax, and they are written after the data set as its encapsulated PixelData, the
// basic offset table first, then one fragment per frame.
void write_file(DcmFileFormat& file, platform::PendingFile& out, EncodedPixels pixels);

// Puts the `count` bytes at `pixels` into `dataset`, which holds no PixelData yet, as the
// PixelData element that write_file would write for them: one OB value padded to even length.
void insert_pixel_data(DcmDataset& dataset, const std::uint8_t* pixels, std::size_t count);

// True when `syntax` carries compressed pixel data in fragments (JPEG, JPEG-LS, RLE, ...): what
// DcmXfer::isEncapsulated() says in DCMTK 3.6.7, under the names that 3.6.9 keeps.
bool compressed_pixel_data(const DcmXfer& syntax);

// Silences the toolkit's data set reader for the rest of the process but for fatal faults: its
// complaints about a damaged file would stand beside the one line that reports the failure, and
// that line already carries the reader's verdict (the Error the door throws).
void silence_reader_log();

}  // namespace vorlane::dicom_io
