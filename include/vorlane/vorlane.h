// SPDX-License-Identifier: GPL-2.0-or-later
// The vorlane conversion library: PDF documents to DICOM Part 10 files.
#pragma once

#include "vorlane/encaps_pdf.h"
#include "vorlane/error.h"
#include "vorlane/rgb_sc.h"
#include "vorlane/warnings.h"
