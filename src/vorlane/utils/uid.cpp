// SPDX-License-Identifier: GPL-2.0-or-later
#include "vorlane/utils/uid.h"

#include <algorithm>
#include <stdexcept>

#include "platform/os.h"
#include "vorlane/error.h"

namespace vorlane {

// A UID under the root 2.25, which takes a 128-bit number in decimal (the UUID arc), so a
// random value needs no registered root. 2^128 has 39 digits: at most 44 characters.
std::string generate_uid() {
  unsigned char bytes[16];
  try {
    platform::fill_random(bytes, sizeof bytes);
  } catch (const std::runtime_error& failure) {
    throw Error(failure.what());
  }
  unsigned __int128 value = 0;
  for (unsigned char byte : bytes) value = (value << 8) | byte;

  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return "2.25." + digits;
}

}  // namespace vorlane
