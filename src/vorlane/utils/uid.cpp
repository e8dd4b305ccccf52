#include "vorlane/utils/uid.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vorlane {

namespace {

// Fills `buffer` from the operating system's random source.
void fill_random(unsigned char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(buffer + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot read the system's random source: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

// A UID under the root 2.25, which takes a 128-bit number in decimal (the UUID arc), so a
// random value needs no registered root. 2^128 has 39 digits: at most 44 characters.
std::string generate_uid() {
  unsigned char bytes[16];
  fill_random(bytes, sizeof bytes);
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
