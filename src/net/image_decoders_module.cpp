// SPDX-License-Identifier: GPL-2.0-or-later
// The decoder module: image_decoders.cpp behind its two exported entry points, which the
// network layer calls by the names in image_decoders.h.
#include "image_decoders.h"
#include "platform/export.h"

extern "C" PLATFORM_EXPORT void vorlane_worker_register_decoders() { vorlane::net::register_image_decoders(); }

extern "C" PLATFORM_EXPORT void vorlane_worker_deregister_decoders() { vorlane::net::deregister_image_decoders(); }
