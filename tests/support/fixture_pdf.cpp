// SPDX-License-Identifier: GPL-2.0-or-later
// fixture-pdf NAME FILE
//
// Writes one of the test fixtures' PDF documents to FILE, for checks that are scripts rather
// than test programs (scripts/package-windows --check). NAME is one of:
//   japanese-text   one page with a filled bar and a line of Japanese text in a font that is
//                   not embedded and whose encoding is a character map from the renderer's data
#include <exception>
#include <iostream>
#include <string>

#include "pdf_writer.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "japanese-text") {
    std::cerr << "usage: fixture-pdf japanese-text FILE\n";
    return 2;
  }
  try {
    test_support::write_pdf(argv[2], {{test_support::japanese_text_page()}});
  } catch (const std::exception& error) {
    std::cerr << "fixture-pdf: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
