// SPDX-License-Identifier: GPL-2.0-or-later
// The decoders linked in (image_decoders.cpp beside this unit): where the toolkit is static, a
// module of its own would register them in a codec list of its own copy of the toolkit.
#include "image_decoders.h"

namespace vorlane::net {

ImageDecoderEntryPoints image_decoder_entry_points() { return {&register_image_decoders, &deregister_image_decoders}; }

}  // namespace vorlane::net
