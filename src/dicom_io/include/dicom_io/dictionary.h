// SPDX-License-Identifier: GPL-2.0-or-later
// The toolkit's data dictionary (tags, keywords, VRs, private tags), made ready for a run.
#pragma once

namespace vorlane::dicom_io {

// Fills the toolkit's global data dictionary, once per process, before anything else looks
// into it. Where the toolkit would read its dictionary files at run time, the same entries come
// from a table made of those files at build time, which costs a small fraction of parsing
// them; DCMDICTPATH, when set, still names the files to read instead. Where the toolkit carries
// a built-in dictionary, that one is loaded.
void load_data_dictionary();

}  // namespace vorlane::dicom_io
