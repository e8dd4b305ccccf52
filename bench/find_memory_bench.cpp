// SPDX-License-Identifier: GPL-2.0-or-later
// How much memory "find" needs for many matches: the worker process's own peak resident size
// for a query answered with N study matches by a scripted peer on 127.0.0.1, beside the JSON
// text of the matches and, as the reference of the same run, the worker's peak for a query
// answered with no match at all.
//
// usage: bench_find_memory [MATCHES...]    (default 81000 100000; WORKER=... picks another build)
// Goal: peak <= 1.5 x the JSON text + 30 MB.
//
// The worker is started by a small launcher process forked before the matches are built: a
// process started straight from this one would inherit this process's own peak (the matches
// as data sets) into its rusage, and the figure would be this benchmark's, not the worker's.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base64/base64.h"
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

bool write_all(int descriptor, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(descriptor, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int descriptor, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(descriptor, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_text(int descriptor, const std::string& text) {
  const std::size_t size = text.size();
  return write_all(descriptor, &size, sizeof size) && write_all(descriptor, text.data(), size);
}

bool read_text(int descriptor, std::string& text) {
  std::size_t size = 0;
  if (!read_all(descriptor, &size, sizeof size)) return false;
  text.resize(size);
  return read_all(descriptor, text.data(), size);
}

// Starts the worker, one run per request, and answers its exit status and its own peak.
class Launcher {
 public:
  explicit Launcher(std::string worker) {
    int requests[2];
    int answers[2];
    if (::pipe(requests) != 0 || ::pipe(answers) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      serve(worker, requests[0], answers[1]);
      ::_exit(0);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    requests_ = requests[1];
    answers_ = answers[0];
  }

  ~Launcher() {
    ::close(requests_);
    ::close(answers_);
    ::waitpid(child_, nullptr, 0);
  }

  // Runs the worker with `py_data`, its standard output into `out_path`.
  std::pair<int, long> run(const std::string& py_data, const std::string& out_path) {
    int answer[2] = {-1, 0};
    long peak = 0;
    if (!write_text(requests_, py_data) || !write_text(requests_, out_path) ||
        !read_all(answers_, answer, sizeof answer) || !read_all(answers_, &peak, sizeof peak)) {
      std::fprintf(stderr, "the launcher failed\n");
      std::exit(1);
    }
    return {answer[0], peak};
  }

 private:
  static void serve(const std::string& worker, int requests, int answers) {
    for (std::string py_data, out_path; read_text(requests, py_data) && read_text(requests, out_path);) {
      std::vector<std::string> environment = {"py_command=find", "py_data=" + py_data};
      std::vector<char*> envp;
      for (std::string& entry : environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      std::string program = worker;
      char* argv[] = {program.data(), nullptr};
      pid_t child = 0;
      int answer[2] = {-1, 0};
      rusage usage{};
      if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
        ::wait4(child, &answer[0], 0, &usage);
      }
      posix_spawn_file_actions_destroy(&actions);
      const long peak = usage.ru_maxrss;
      if (!write_all(answers, answer, sizeof answer) || !write_all(answers, &peak, sizeof peak)) return;
    }
  }

  pid_t child_ = -1;
  int requests_ = -1;
  int answers_ = -1;
};

// Two kinds of answer: a short one, and a fuller one as a PACS answers a query with many return
// keys (names in UTF-8 with their ideographic form, a sequence, numbers, more text).
enum class Shape { Short, Full };

std::vector<std::shared_ptr<DcmDataset>> study_matches(std::size_t count, Shape shape) {
  std::vector<std::shared_ptr<DcmDataset>> matches;
  for (std::size_t i = 0; i < count; ++i) {
    auto match = network_fixtures::study_match("YAMADA^TAROU", ("1.2.826.0.1.3680043.10.999.8." + std::to_string(i)).c_str());
    match->putAndInsertString(DCM_StudyDate, "20241224");
    match->putAndInsertString(DCM_StudyTime, "101500");
    match->putAndInsertString(DCM_StudyDescription, "CT THORAX MIT KONTRASTMITTEL");
    match->putAndInsertString(DCM_ReferringPhysicianName, "SUZUKI^HANAKO");
    match->putAndInsertString(DCM_ModalitiesInStudy, "CT\\SR");
    match->putAndInsertString(DCM_PatientBirthDate, "19700101");
    if (shape == Shape::Full) {
      match->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
      match->putAndInsertString(DCM_PatientName, "Yamada^Tarou=\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E=\xE3\x82\x84\xE3\x81\xBE\xE3\x81\xA0^\xE3\x81\x9F\xE3\x82\x8D\xE3\x81\x86");
      match->putAndInsertString(DCM_StudyID, std::string("S").append(std::to_string(i)).c_str());
      match->putAndInsertString(DCM_NumberOfStudyRelatedSeries, "4");
      match->putAndInsertString(DCM_NumberOfStudyRelatedInstances, "1873");
      match->putAndInsertString(DCM_PatientAge, "054Y");
      match->putAndInsertString(DCM_PatientWeight, "72.5");
      match->putAndInsertString(DCM_InstitutionName, "Klinikum M\xC3\xBCnchen-Schwabing");
      match->putAndInsertString(DCM_RequestedProcedureDescription, "Verlaufskontrolle nach Therapie, Vergleich mit Voruntersuchung");
      match->putAndInsertString(DCM_OtherPatientNames, ("A-" + std::to_string(i) + "\\B-" + std::to_string(i)).c_str());
      DcmItem* item = nullptr;
      if (match->findOrCreateSequenceItem(DCM_ProcedureCodeSequence, item, -2).good()) {
        item->putAndInsertString(DCM_CodeValue, "ZT-CTTHX");
        item->putAndInsertString(DCM_CodingSchemeDesignator, "99LOCAL");
        item->putAndInsertString(DCM_CodeMeaning, "CT Thorax mit KM");
      }
    }
    matches.push_back(match);
  }
  return matches;
}

Measured run_find(Launcher& launcher, std::size_t count, Shape shape = Shape::Short) {
  test_support::ScriptedPeer peer({test_support::PeerBehaviour::AnswerFind, study_matches(count, shape)});
  const vorlane::json::Object request{{"tags", vorlane::json::Object{}},
                                      {"peer", network_fixtures::peer_record(peer.port(), 30)}};
  const std::string out_path = "/tmp/bench_find_memory." + std::to_string(::getpid()) + ".out";
  const auto [status, peak_kib] = launcher.run(vorlane::base64::encode(vorlane::json::serialize(request)), out_path);
  peer.observation();

  Measured measured;
  measured.peak_kib = peak_kib;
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
  const char* chosen = std::getenv("WORKER");
  // Forked first, while this process is small.
  Launcher launcher(chosen != nullptr ? chosen : VORLANE_BINARY_DIR "/vorlane-worker");
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::stoul(argv[i]));
  if (counts.empty()) counts = {81000, 100000};

  const Measured baseline = run_find(launcher, 0);
  std::printf("the worker's peak resident size with no match: %.1f MB\n", baseline.peak_kib / 1024.0);
  for (const Shape shape : {Shape::Short, Shape::Full}) {
    for (const std::size_t count : counts) {
      const Measured full = run_find(launcher, count, shape);
      const double peak = full.peak_kib * 1024.0;
      const double text = static_cast<double>(full.result_bytes);
      std::printf("%s, %zu matches, JSON text %.1f MB (%.0f bytes each): peak %.1f MB, %.2f x the text above the "
                  "baseline; peak / (1.5 x text + 30 MB) = %.2f (goal: at most 1)\n",
                  shape == Shape::Short ? "short answers" : "full answers", full.matches, text / 1e6,
                  text / static_cast<double>(full.matches), peak / 1e6, (peak - baseline.peak_kib * 1024.0) / text,
                  peak / (1.5 * text + 30e6));
      std::fflush(stdout);
    }
  }
  return 0;
}
