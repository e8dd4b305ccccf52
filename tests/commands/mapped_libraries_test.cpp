// SPDX-License-Identifier: GPL-2.0-or-later
// What a job maps: a network job ("template", "find", "upload") runs without the renderer, so
// no Poppler library and not the convert module is in its address space, while "convert" has
// them. The worker's /proc/<pid>/maps is read over and over while it runs, also while it waits
// for the peer's answer with every library of the job loaded; what any look found counts.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "dicom_fixtures.h"
#include "pdf_writer.h"
#include "network_fixtures.h"
#include "scratch_directory.h"
#include "scripted_peer.h"
#include "worker_process.h"

namespace {

namespace fs = std::filesystem;
using namespace network_fixtures;
using test_support::PeerBehaviour;
using test_support::PeerScript;
using test_support::ScriptedPeer;

// The file names of the objects mapped into the process, or nothing once it has gone.
std::set<std::string> mapped_files(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos) files.insert(fs::path(line.substr(slash)).filename().string());
  }
  return files;
}

struct MappedRun {
  test_support::WorkerRun run;
  std::set<std::string> files;  // every object any look at the maps found
};

MappedRun run_watched(const std::string& command, const vorlane::json::Object& request) {
  MappedRun mapped;
  test_support::WorkerOptions options;
  options.watch = [&](int pid) { mapped.files.merge(mapped_files(pid)); };
  mapped.run = test_support::run_worker(command, vorlane::json::serialize(request), options);
  return mapped;
}

bool maps_one_containing(const std::set<std::string>& files, const std::string& part) {
  for (const std::string& file : files) {
    if (file.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string listed(const std::set<std::string>& files) {
  std::ostringstream out;
  for (const std::string& file : files) out << file << ' ';
  return out.str();
}

TEST(MappedLibraries, NetworkJobsMapNoRendererAndConvertDoes) {
  if (!fs::exists("/proc/self/maps")) GTEST_SKIP() << "no /proc on this system";
  test_support::ScratchDirectory directory;
  const std::string jobs = directory.path().string() + "/";
  const fs::path page = directory.path() / "page.dcm";
  test_support::write_study_instance(page, {"", "DOE^JANE", "PID-1", "F", "1.2.3", "", "", ""});

  // The peer waits before each answer, so that the worker sits with the job's libraries loaded.
  auto slow = [](PeerBehaviour behaviour) {
    PeerScript script(behaviour, {study_match("DOE^JANE", "1.2.3")});
    script.response_delay = std::chrono::milliseconds(150);
    return script;
  };
  struct Case {
    std::string command;
    PeerBehaviour behaviour;
    std::function<vorlane::json::Object(int port)> request;
  };
  const std::vector<Case> cases = {
      {"find", PeerBehaviour::AnswerFind,
       [](int port) {
         return vorlane::json::Object{{"tags", vorlane::json::Object{{"00100010", vorlane::json::Object{{"vr", "PN"}, {"value", ""}}}}},
                                      {"peer", peer_record(port)}};
       }},
      {"template", PeerBehaviour::AnswerFind,
       [&](int port) { return vorlane::json::Object{{"uid", "1.2.3"}, {"path", jobs}, {"peer", peer_record(port)}}; }},
      {"upload", PeerBehaviour::AnswerStore,
       [&](int port) { return vorlane::json::Object{{"path", page.string()}, {"peer", peer_record(port)}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ScriptedPeer peer(slow(c.behaviour));
    const MappedRun mapped = run_watched(c.command, c.request(peer.port()));
    ASSERT_EQ(mapped.run.exit_status, 0) << mapped.run.err;
    // The look caught the job at work: its module and the toolkit's network library are there.
    EXPECT_TRUE(mapped.files.count("vorlane-worker-network.so")) << listed(mapped.files);
    EXPECT_TRUE(maps_one_containing(mapped.files, "libdcmnet")) << listed(mapped.files);
    EXPECT_FALSE(maps_one_containing(mapped.files, "poppler")) << listed(mapped.files);
    EXPECT_FALSE(mapped.files.count("vorlane-worker-convert.so")) << listed(mapped.files);
  }

  // "convert" keeps the renderer: a document with a page and the template just fetched.
  const fs::path pdf = directory.path() / "report.pdf";
  test_support::write_pdf(pdf, test_support::PdfDocument{{test_support::solid_page(200, 100, test_support::pdf_blue)}});
  const MappedRun converted = run_watched(
      "convert", vorlane::json::Object{{"documentPath", pdf.string()}, {"path", jobs}, {"uid", "1.2.3"}});
  ASSERT_EQ(converted.run.exit_status, 0) << converted.run.err;
  EXPECT_TRUE(converted.files.count("vorlane-worker-convert.so")) << listed(converted.files);
  EXPECT_TRUE(maps_one_containing(converted.files, "libpoppler")) << listed(converted.files);
  EXPECT_FALSE(converted.files.count("vorlane-worker-network.so")) << listed(converted.files);
}

}  // namespace
