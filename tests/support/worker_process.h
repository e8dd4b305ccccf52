// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the built worker as the host does: a child process with a prepared environment,
// standard output and error captured, the exit status kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace test_support {

struct WorkerRun {
  int exit_status = -1;   // the exit code, or -1 when the process ended by a signal
  int signal = 0;         // the signal that ended it, or 0
  bool timed_out = false; // killed after the time limit
  bool killed = false;    // killed when WorkerOptions::kill_when said so
  std::string out;        // standard output
  std::string err;        // standard error
  std::chrono::duration<double> elapsed{};
  long peak_memory_kib = 0; // the worker's peak resident memory (its largest resident set)

  std::vector<std::string> out_lines() const;
  // The decoded result of the "@return:" line; nullopt when there is none.
  std::optional<vorlane::json::Value> result() const;
  // The lines of standard output other than the start-up line and the result line.
  std::vector<std::string> diagnostic_lines() const;
};

struct WorkerOptions {
  std::filesystem::path working_directory;           // default: the test's own
  std::map<std::string, std::string> environment;    // set or override
  std::vector<std::string> unset;                    // removed from the environment
  std::chrono::seconds time_limit{120};
  std::filesystem::path executable;                  // default: the built worker
  int open_file_limit = 0;                           // RLIMIT_NOFILE, soft and hard; 0: inherited
  // Asked about every 100 microseconds while the worker runs; true kills it (SIGKILL).
  std::function<bool()> kill_when;
  // Called about every 100 microseconds with the worker's process id while it runs.
  std::function<void(int pid)> watch;
};

std::filesystem::path worker_executable();

// Whether a worker's peak memory is what the program itself needs: under the address sanitizer,
// whose shadow memory and quarantine make a peak of their own, it is not.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool PEAK_MEMORY_IS_THE_PROGRAMS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool PEAK_MEMORY_IS_THE_PROGRAMS = false;
#else
inline constexpr bool PEAK_MEMORY_IS_THE_PROGRAMS = true;
#endif
#else
inline constexpr bool PEAK_MEMORY_IS_THE_PROGRAMS = true;
#endif

// Copies the built worker into `directory` as "vorlane-worker", with every module of the build
// beside it, and returns the copy's path.
std::filesystem::path copy_worker_with_modules(const std::filesystem::path& directory);

// Runs the worker with py_command = `command` and py_data = base64 of `request_json`.
WorkerRun run_worker(const std::string& command, const std::string& request_json, WorkerOptions options = {});

// Runs the worker with py_command and py_data exactly as given (nullopt: not set).
WorkerRun run_worker_raw(const std::optional<std::string>& py_command, const std::optional<std::string>& py_data,
                         WorkerOptions options = {});

}  // namespace test_support
