// SPDX-License-Identifier: GPL-2.0-or-later
// The toolkit's JPEG and JPEG-LS decoders, which an upload needs only for a file that the peer
// takes uncompressed alone. Where the toolkit is a shared library they are a module of their
// own, loaded by the first registration, so that no other job maps the codec libraries; their
// registration lands in the one codec list of the process's dcmdata. Elsewhere they are linked
// in. The build picks the unit that finds the entry points (image_decoders_linked.cpp or
// image_decoders_loaded.cpp). The RLE decoder is dcmdata's own and needs neither.
#pragma once

extern "C" {
using vorlane_worker_decoders_function = void (*)();
}

namespace vorlane::net {

// The decoders registered for as long as the object lives.
class ImageDecoderRegistration {
 public:
  // Throws, naming the module's file, when the module that holds the decoders cannot be used.
  ImageDecoderRegistration();
  ~ImageDecoderRegistration();
  ImageDecoderRegistration(const ImageDecoderRegistration&) = delete;
  ImageDecoderRegistration& operator=(const ImageDecoderRegistration&) = delete;

 private:
  vorlane_worker_decoders_function deregister_;
};

struct ImageDecoderEntryPoints {
  vorlane_worker_decoders_function register_decoders;
  vorlane_worker_decoders_function deregister_decoders;
};

inline constexpr const char* REGISTER_DECODERS_ENTRY_POINT = "vorlane_worker_register_decoders";
inline constexpr const char* DEREGISTER_DECODERS_ENTRY_POINT = "vorlane_worker_deregister_decoders";

// This build's entry points; throws as the registration's constructor says.
ImageDecoderEntryPoints image_decoder_entry_points();

// What the entry points run (image_decoders.cpp).
void register_image_decoders();
void deregister_image_decoders();

}  // namespace vorlane::net
