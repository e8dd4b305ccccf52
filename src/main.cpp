// vorlane-worker: one DICOM job per run. The host names the command in py_command and passes
// the request as base64-encoded JSON in py_data; the answer is the line @return:"<base64>".
//
// A run that fails writes one line on standard error, exits with status 1 and writes no
// result line; every diagnostic line written before stays on standard output.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base64/base64.h"
#include "json/json.h"
#include "tools/module.h"
#include "tools/renderer_setup.h"
#include "tools/tools.h"

namespace {

std::string read_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    throw std::runtime_error(std::string("the environment variable ") + name + " is not set");
  }
  return value;
}

std::filesystem::path module_path() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot locate the executable: " + error.message());
  return executable.parent_path() / tools::MODULE_FILE_NAME;
}

// Loads the tools module and returns the handler of `name`. The module stays loaded for the
// rest of the process: its handlers and the objects they return live in it.
tools::CommandHandler load_module_command(const std::string& name) {
  const std::filesystem::path path = module_path();
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    throw std::runtime_error("cannot load the commands module " + path.string() + ": " + dlerror());
  }
  auto find_command =
      reinterpret_cast<decltype(&vorlane_worker_find_command)>(dlsym(module, tools::MODULE_ENTRY_POINT));
  if (find_command == nullptr) {
    throw std::runtime_error("the commands module " + path.string() + " has no entry point");
  }
  tools::CommandHandler handler = find_command(name.c_str());
  if (handler == nullptr) {
    throw std::runtime_error("the commands module " + path.string() + " lacks the command " + name);
  }
  return handler;
}

// The command table: names compared exactly, the first match runs, any other name gives {}.
json::Value dispatch(const std::string& name, const json::Value& data) {
  static constexpr std::string_view module_commands[] = {"convert", "find", "template", "upload"};
  for (std::string_view command : module_commands) {
    if (name == command) return load_module_command(name)(data);
  }
  if (name == "test") return tools::test(data);
  return json::Object{};
}

int run() {
  tools::set_up_renderer();

  const std::string encoded = read_environment("py_data");
  std::string request_text;
  try {
    request_text = base64::decode(encoded);
  } catch (const base64::DecodeError& error) {
    throw std::runtime_error(std::string("py_data is not valid base64: ") + error.what());
  }
  const json::Value data = json::parse(request_text);
  const std::string command = read_environment("py_command");

  const json::Value output = dispatch(command, data);

  const std::string line = "@return:\"" + base64::encode(json::serialize(output)) + "\"\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    throw std::runtime_error("cannot write the result line to standard output");
  }
  return 0;
}

// The failure description is one line, whatever the error text holds.
void report_failure(std::string message) {
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fflush(stdout);
  std::fprintf(stderr, "vorlane-worker: %s\n", message.c_str());
  std::fflush(stderr);
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const json::ParseError& error) {
    report_failure(std::string("the request is not valid JSON: ") + error.what());
  } catch (const std::exception& error) {
    report_failure(error.what());
  } catch (...) {
    report_failure("the job failed with an unknown error");
  }
  return 1;
}
