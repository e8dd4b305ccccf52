// SPDX-License-Identifier: GPL-2.0-or-later
// How much memory "find" needs for many matches: the worker's peak resident size for a query
// answered with N study matches by a scripted peer on 127.0.0.1, beside the JSON text of the
// matches and the peak of the same run with no match at all (the process's own baseline).
//
// usage: bench_find_memory [MATCHES]    (default 20000; WORKER=... picks another build)
// Goal: the matches, as the command holds them, take well under 2x their JSON text (aim: 1.5x).

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base64/base64.h"
#include "dicom_json/dicom_json.h"
#include "json/json.h"
#include "network_fixtures.h"
#include "scripted_peer.h"

extern char** environ;

namespace {

struct Measured {
  long peak_kib = 0;
  std::size_t result_bytes = 0;
  std::size_t matches = 0;
};

std::vector<std::shared_ptr<DcmDataset>> study_matches(std::size_t count) {
  std::vector<std::shared_ptr<DcmDataset>> matches;
  for (std::size_t i = 0; i < count; ++i) {
    auto match = network_fixtures::study_match("YAMADA^TAROU", ("1.2.826.0.1.3680043.10.999.8." + std::to_string(i)).c_str());
    match->putAndInsertString(DCM_StudyDate, "20241224");
    match->putAndInsertString(DCM_StudyTime, "101500");
    match->putAndInsertString(DCM_StudyDescription, "CT THORAX MIT KONTRASTMITTEL");
    match->putAndInsertString(DCM_ReferringPhysicianName, "SUZUKI^HANAKO");
    match->putAndInsertString(DCM_ModalitiesInStudy, "CT\\SR");
    match->putAndInsertString(DCM_PatientBirthDate, "19700101");
    matches.push_back(match);
  }
  return matches;
}

// The heap that holding the matches takes, as "find" holds them (each as its JSON text), and
// the JSON text itself.
std::pair<std::size_t, std::size_t> held_bytes(const std::vector<std::shared_ptr<DcmDataset>>& matches) {
  const std::size_t before = mallinfo2().uordblks;
  std::size_t text_bytes = 0;
  vorlane::json::Array studies;
  for (const auto& match : matches) {
    std::string text = vorlane::json::serialize(vorlane::dicom_json::dataset_to_json(*match));
    text.shrink_to_fit();
    text_bytes += text.size();
    studies.push_back(vorlane::json::Serialized{std::move(text)});
  }
  return {mallinfo2().uordblks - before, text_bytes};
}

Measured run_find(const std::string& worker, std::size_t count) {
  const std::vector<std::shared_ptr<DcmDataset>> matches = study_matches(count);
  test_support::ScriptedPeer peer({test_support::PeerBehaviour::AnswerFind, matches});
  const vorlane::json::Object request{{"tags", vorlane::json::Object{}}, {"peer", network_fixtures::peer_record(peer.port(), 30)}};
  const std::string py_data = "py_data=" + vorlane::base64::encode(vorlane::json::serialize(request));
  std::vector<std::string> environment = {"py_command=find", py_data};
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string out_path = "/tmp/bench_find_memory." + std::to_string(::getpid()) + ".out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = worker;
  char* argv[] = {program.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  peer.observation();

  Measured measured;
  measured.peak_kib = usage.ru_maxrss;
  std::FILE* out = std::fopen(out_path.c_str(), "r");
  std::string text;
  char buffer[1 << 16];
  for (std::size_t n; out != nullptr && (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  if (out != nullptr) std::fclose(out);
  std::remove(out_path.c_str());
  const std::size_t at = text.find("@return:\"");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
    std::fprintf(stderr, "the worker failed (status %d)\n", status);
    std::exit(1);
  }
  const std::size_t start = at + 9;
  const std::string decoded = vorlane::base64::decode(text.substr(start, text.find('"', start) - start));
  const vorlane::json::Value result = vorlane::json::parse(decoded);
  measured.matches = result.get("studies")->as_array().size();
  measured.result_bytes = vorlane::json::serialize(*result.get("studies")).size();
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 20000;
  const char* chosen = std::getenv("WORKER");
  const std::string worker = chosen != nullptr ? chosen : VORLANE_BINARY_DIR "/vorlane-worker";
  const Measured baseline = run_find(worker, 0);
  const Measured full = run_find(worker, count);
  const double above = static_cast<double>(full.peak_kib - baseline.peak_kib) * 1024;
  std::printf("matches: %zu, their JSON text: %.1f MB (%.0f bytes each)\n", full.matches, full.result_bytes / 1e6,
              static_cast<double>(full.result_bytes) / static_cast<double>(full.matches));
  std::printf("peak resident: %.1f MB with no match, %.1f MB with %zu: %.0f bytes per match above the baseline\n",
              baseline.peak_kib / 1024.0, full.peak_kib / 1024.0, full.matches, above / static_cast<double>(full.matches));
  std::printf("peak above baseline / JSON text: %.2f (the held matches, then the result text, its copy in the\n"
              "  executable and the base64 result line)\n", above / static_cast<double>(full.result_bytes));
  const auto [held, text] = held_bytes(study_matches(count));
  std::printf("held by the command: %.0f bytes per match, %.2f x its JSON text (goal: under 1.5)\n",
              static_cast<double>(held) / static_cast<double>(count), static_cast<double>(held) / static_cast<double>(text));
  return 0;
}
