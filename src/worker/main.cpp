// SPDX-License-Identifier: GPL-2.0-or-later
// vorlane-worker: one DICOM job per run. The host names the command in py_command and passes
// the request as base64-encoded JSON in py_data; the answer is the line @return:"<base64>".
//
// A run that fails writes one line on standard error, exits with status 1 and writes no
// result line; every diagnostic line written before stays on standard output.
//
// The one argument read is "--version" in first place: the line "vorlane-worker <version>" and
// exit status 0, without a job. Any other argument is ignored.

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base64/base64.h"
#include "commands/command_table.h"
#include "commands/commands.h"
#include "json/json.h"
#include "platform/console.h"
#include "platform/os.h"
#include "worker/commands_module.h"
#include "worker/result_line.h"
#include "worker/startup.h"

namespace {

std::string read_environment(const char* name) {
  std::optional<std::string> value = vorlane::platform::environment_variable(name);
  if (!value) throw std::runtime_error(std::string("the environment variable ") + name + " is not set");
  return std::move(*value);
}

// The command table: names compared exactly, the first match runs, any other name gives {}.
// Writes the serialised result into `result`. The module reads the request from the text the
// host sent, which has already been found to be JSON.
void dispatch(const std::string& name, const vorlane::json::Value& data, const std::string& request_text,
              vorlane::worker::ResultLine& result) {
  const vorlane::commands::CommandName* entry = vorlane::commands::find_command(name);
  if (entry == nullptr) return result.add(vorlane::json::serialize(vorlane::json::Object{}));
  if (entry->home == vorlane::commands::Home::executable) {
    return result.add(vorlane::json::serialize(vorlane::commands::test(data)));
  }
  vorlane::worker::run_module_command(entry->home, name, request_text, result);
}

int run() {
  // Loading the commands comes first, before the start-up line: a run without them ends here.
  if (VORLANE_WORKER_HAS_MODULE) vorlane::worker::check_commands_modules();
  vorlane::worker::set_up_renderer();

  const std::string encoded = read_environment("py_data");
  std::string request_text;
  try {
    request_text = vorlane::base64::decode(encoded);
  } catch (const vorlane::base64::DecodeError& error) {
    throw std::runtime_error(std::string("py_data is not valid base64: ") + error.what());
  }
  const vorlane::json::Value data = vorlane::json::parse(request_text);
  const std::string command = read_environment("py_command");

  vorlane::worker::ResultLine result;
  dispatch(command, data, request_text, result);
  result.finish();
  return 0;
}

// The failure description is one line, whatever the error text holds.
void report_failure(std::string message) {
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fflush(stdout);
  std::fprintf(stderr, "vorlane-worker: %s%s", message.c_str(), std::string(vorlane::platform::LINE_END).c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  vorlane::platform::suppress_system_error_dialogs();
  vorlane::platform::open_missing_standard_streams();
  vorlane::platform::use_binary_standard_streams();
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::fputs(("vorlane-worker " VORLANE_WORKER_VERSION + std::string(vorlane::platform::LINE_END)).c_str(), stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    // Every exit status 1 comes with its line.
    report_failure("cannot write the version to standard output");
    return 1;
  }
  try {
    return run();
  } catch (const vorlane::json::ParseError& error) {
    report_failure(std::string("the request is not valid JSON: ") + error.what());
  } catch (const std::exception& error) {
    report_failure(error.what());
  } catch (...) {
    report_failure("the job failed with an unknown error");
  }
  return 1;
}
