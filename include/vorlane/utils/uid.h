// SPDX-License-Identifier: GPL-2.0-or-later
// The UIDs that the converters write, and the generator of new ones.
#pragma once

#include <string>

#include "vorlane/export.h"

namespace vorlane {

inline constexpr const char* ENCAPS_PDF_MEDIA_SOP_CLASS_UID = "1.2.840.10008.5.1.4.1.1.104.1";
inline constexpr const char* ENCAPS_PDF_IMPL_CLASS_UID = "1.2.276.0.7230010.3.0.3.6.3";
inline constexpr const char* RGB_SC_MEDIA_SOP_CLASS_UID = "1.2.840.10008.5.1.4.1.1.7";
inline constexpr const char* RGB_SC_IMPL_CLASS_UID = "1.2.276.0.116.1.3.4.1";

// A new, worldwide unique UID.
VORLANE_EXPORT std::string generate_uid();

}  // namespace vorlane
