// SPDX-License-Identifier: GPL-2.0-or-later
// The result line, @return:"<base64 of the result's JSON text>", written as the text comes, so
// that neither the text nor its base64 form need be whole in memory.
#pragma once

#include <string>
#include <string_view>

namespace vorlane::worker {

class ResultLine {
 public:
  // The next part of the result's JSON text; the first part begins the line.
  void add(std::string_view json_part);
  // Writes what is left and ends the line.
  void finish();

 private:
  void begin_if_needed();

  bool begun_ = false;
  std::string pending_;  // the bytes after the last whole group of three
};

}  // namespace vorlane::worker
