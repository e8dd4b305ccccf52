// SPDX-License-Identifier: GPL-2.0-or-later
// The floor of a network job: the same command run in-process, over and over, by a program
// that keeps the commands' code, the toolkit and its data dictionary loaded, so that each run
// costs the exchange with the peer and nothing of a process's start. bench/network sets it
// beside whole worker jobs of the same request.
//
// usage: bench_in_process    reads one job per line on standard input, {"command": NAME,
//                            "request": {...}}, runs it as the worker's module runs it and
//                            writes "@took SECONDS STATUS" (the result's status); the
//                            commands' own lines go to standard output too, the network log
//                            to standard error.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "commands/command_table.h"
#include "commands/commands.h"
#include "json/json.h"
#include "module_entry.h"

namespace {

constexpr vorlane::commands::ModuleCommand COMMANDS[] = {
    {vorlane::commands::FIND, vorlane::commands::find},
    {vorlane::commands::TEMPLATE, vorlane::commands::template_},
    {vorlane::commands::UPLOAD, vorlane::commands::upload},
};

struct Answer {
  std::string text;
  bool failed = false;
};

void take(void* context, int kind, const char* text, size_t size) {
  Answer& answer = *static_cast<Answer*>(context);
  answer.failed = answer.failed || kind != VORLANE_WORKER_COMMAND_DONE;
  answer.text.append(text, size);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const vorlane::json::Value job = vorlane::json::parse(line);
    const std::string command = job.get("command")->as_string();
    const std::string request = vorlane::json::serialize(*job.get("request"));
    Answer answer;
    const auto started = std::chrono::steady_clock::now();
    vorlane::commands::run_in_module(COMMANDS, command.c_str(), request.data(), request.size(), take, &answer);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::string status = "(failed: " + answer.text + ")";
    if (!answer.failed) {
      const vorlane::json::Value result = vorlane::json::parse(answer.text);
      status = result.get("status")->as_string();
    }
    std::fflush(stdout);
    std::printf("@took %.9f %s\n", took.count(), status.c_str());
    std::fflush(stdout);
  }
  return 0;
}
