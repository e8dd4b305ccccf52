// SPDX-License-Identifier: GPL-2.0-or-later
#include "worker/result_line.h"

#include <algorithm>

#include "base64/base64.h"
#include "platform/console.h"

namespace vorlane::worker {

void ResultLine::begin_if_needed() {
  if (begun_) return;
  platform::write_result_part("@return:\"");
  begun_ = true;
}

void ResultLine::add(std::string_view json_part) {
  begin_if_needed();
  // Base64 takes three bytes at a time: a part is encoded up to its last whole group, and the
  // rest waits for the next part.
  std::size_t from_part = 0;
  if (!pending_.empty()) {
    from_part = std::min(json_part.size(), 3 - pending_.size());
    pending_.append(json_part.substr(0, from_part));
    if (pending_.size() < 3) return;
    platform::write_result_part(base64::encode(pending_));
    pending_.clear();
  }
  const std::string_view rest = json_part.substr(from_part);
  const std::size_t whole = rest.size() - rest.size() % 3;
  if (whole > 0) platform::write_result_part(base64::encode(rest.substr(0, whole)));
  pending_.assign(rest.substr(whole));
}

void ResultLine::finish() {
  begin_if_needed();
  if (!pending_.empty()) platform::write_result_part(base64::encode(pending_));
  pending_.clear();
  platform::write_result_part("\"");
  platform::end_result_line();
}

}  // namespace vorlane::worker
