// SPDX-License-Identifier: GPL-2.0-or-later
// One of DCMTK's own servers (storescp, dcmqrscp) as a peer for a test: started on a free port
// of 127.0.0.1, its output kept in a log, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class ToolServer {
 public:
  // `arguments` after the program name; each "{port}" in them becomes the chosen port.
  // `log` receives standard output and error.
  ToolServer(const std::string& program, std::vector<std::string> arguments, std::filesystem::path log);
  ~ToolServer();
  ToolServer(const ToolServer&) = delete;
  ToolServer& operator=(const ToolServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log_text() const;

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

}  // namespace test_support
