// SPDX-License-Identifier: GPL-2.0-or-later
// The decoders in a module of their own (VORLANE_DECODERS_MODULE, built from
// image_decoders.cpp), loaded once per process by the first upload that must decompress a file.
#include "image_decoders.h"

#include "platform/modules.h"

namespace vorlane::net {

ImageDecoderEntryPoints image_decoder_entry_points() {
  static const platform::Module module(VORLANE_DECODERS_MODULE, "decoder module");
  return {reinterpret_cast<vorlane_worker_decoders_function>(module.entry_point(REGISTER_DECODERS_ENTRY_POINT)),
          reinterpret_cast<vorlane_worker_decoders_function>(module.entry_point(DEREGISTER_DECODERS_ENTRY_POINT))};
}

}  // namespace vorlane::net
