// SPDX-License-Identifier: GPL-2.0-or-later
#include "tool_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "orthanc_server.h"

namespace test_support {
namespace {

bool accepts_connections(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

ToolServer::ToolServer(const std::string& program, std::vector<std::string> arguments, std::filesystem::path log)
    : port_(free_loopback_port()), log_(std::move(log)) {
  for (std::string& argument : arguments) {
    for (std::size_t at = argument.find("{port}"); at != std::string::npos; at = argument.find("{port}")) {
      argument.replace(at, 6, std::to_string(port_));
    }
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string log_name = log_.string();
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    const int null_input = open("/dev/null", O_RDONLY);
    const int output = open(log_name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null_input < 0 || output < 0) _exit(126);
    dup2(null_input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  pid_ = child;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts_connections(port_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(program + " ended before it listened; its log: " + log_text());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(program + " did not listen in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ToolServer::~ToolServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int waited = 0; waited < 200 && waitpid(pid_, &status, WNOHANG) != pid_; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waited == 199) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
}

std::string ToolServer::log_text() const {
  std::ifstream log(log_);
  return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
}

}  // namespace test_support
