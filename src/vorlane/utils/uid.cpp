#include "vorlane/utils/uid.h"

#include <stdexcept>

namespace vorlane {

std::string generate_uid() { throw std::logic_error("not yet built"); }

}  // namespace vorlane
