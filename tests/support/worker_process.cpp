// SPDX-License-Identifier: GPL-2.0-or-later
#include "worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base64/base64.h"

extern char** environ;

namespace test_support {

std::vector<std::string> WorkerRun::out_lines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<vorlane::json::Value> WorkerRun::result() const {
  for (const std::string& line : out_lines()) {
    if (line.rfind("@return:\"", 0) == 0 && line.size() >= 10 && line.back() == '"') {
      return vorlane::json::parse(vorlane::base64::decode(line.substr(9, line.size() - 10)));
    }
  }
  return std::nullopt;
}

std::vector<std::string> WorkerRun::diagnostic_lines() const {
  std::vector<std::string> lines = out_lines();
  std::vector<std::string> diagnostics;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind("@return:", 0) != 0) diagnostics.push_back(lines[i]);
  }
  return diagnostics;
}

std::filesystem::path worker_executable() { return VORLANE_WORKER_EXECUTABLE; }

std::filesystem::path copy_worker_with_modules(const std::filesystem::path& directory) {
  const std::filesystem::path copy = directory / "vorlane-worker";
  std::filesystem::copy_file(worker_executable(), copy);
  // The commands modules and, where the build has them, the network layer's own.
  for (const auto& entry : std::filesystem::directory_iterator(worker_executable().parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("vorlane-worker-") && name.ends_with(".so")) std::filesystem::copy_file(entry.path(), directory / name);
  }
  return copy;
}

WorkerRun run_worker(const std::string& command, const std::string& request_json, WorkerOptions options) {
  return run_worker_raw(command, vorlane::base64::encode(request_json), std::move(options));
}

WorkerRun run_worker_raw(const std::optional<std::string>& py_command, const std::optional<std::string>& py_data,
                         WorkerOptions options) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  environment.erase("py_command");
  environment.erase("py_data");
  if (py_command) environment["py_command"] = *py_command;
  if (py_data) environment["py_data"] = *py_data;
  for (const auto& [name, value] : options.environment) environment[name] = value;
  for (const std::string& name : options.unset) environment.erase(name);

  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::filesystem::path executable = options.executable.empty() ? worker_executable() : options.executable;
  std::string executable_text = executable.string();
  char* argv[] = {executable_text.data(), nullptr};

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    const int null_input = open("/dev/null", O_RDONLY);
    if (null_input >= 0) dup2(null_input, STDIN_FILENO);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(126);
    if (options.open_file_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(options.open_file_limit), static_cast<rlim_t>(options.open_file_limit)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  WorkerRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_streams = 2;
  const auto deadline = started + options.time_limit;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    if (options.kill_when && !run.killed && options.kill_when()) {
      kill(child, SIGKILL);
      run.killed = true;
    }
    if (options.watch) options.watch(static_cast<int>(child));
    const bool asks_often = (options.kill_when && !run.killed) || options.watch;
    const int wait_ms = asks_often ? 0 : static_cast<int>(left.count());
    const int ready = poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && wait_ms == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[65536];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.peak_memory_kib = usage.ru_maxrss;
  run.elapsed = std::chrono::steady_clock::now() - started;
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace test_support
