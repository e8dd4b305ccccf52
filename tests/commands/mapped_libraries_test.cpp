// SPDX-License-Identifier: GPL-2.0-or-later
// What a job maps: a network job ("template", "find", "upload") runs without the renderer, so
// no Poppler library and not the convert module is in its address space, while "convert" has
// them. A plain network job maps no TLS library either, and an upload maps the JPEG and
// JPEG-LS decoders only when the peer takes a file only decompressed. The worker's
// /proc/<pid>/maps is read over and over while it runs, also while it waits for the peer's
// answer with every library of the job loaded; what any look found counts.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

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

// What TLS and what the image decoders bring, which a job maps only when it needs them (where
// the toolkit is a shared library, and so they are modules of their own).
const std::vector<std::string> TLS_LIBRARIES = {"vorlane-worker-tls", "libssl", "libcrypto", "libdcmtls"};
const std::vector<std::string> DECODER_LIBRARIES = {"vorlane-worker-decoders", "libdcmjpeg", "libdcmjpls",
                                                    "libdcmtkcharls", "libijg", "libdcmimgle"};
constexpr bool HELPER_MODULES = VORLANE_HELPER_MODULES;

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
    if (HELPER_MODULES) {
      for (const auto* libraries : {&TLS_LIBRARIES, &DECODER_LIBRARIES}) {
        for (const std::string& library : *libraries) {
          EXPECT_FALSE(maps_one_containing(mapped.files, library)) << library << ": " << listed(mapped.files);
        }
      }
    }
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

// Pages of one report as "convert" writes them in `syntax`.
fs::path converted_page(const fs::path& directory, const std::string& syntax) {
  const fs::path jobs = directory / ("jobs-" + syntax);
  fs::create_directories(jobs);
  test_support::write_template(jobs / "template,1.2.3.dcm",
                               {{"PatientName", "DOE^JANE"}, {"PatientID", "PID-1"}, {"StudyInstanceUID", "1.2.3"}});
  const fs::path pdf = directory / "report.pdf";
  if (!fs::exists(pdf)) {
    test_support::write_pdf(pdf, test_support::PdfDocument{{test_support::solid_page(200, 100, test_support::pdf_blue)}});
  }
  const auto run = test_support::run_worker(
      "convert", vorlane::json::serialize(vorlane::json::Object{
                     {"documentPath", pdf.string()}, {"path", jobs.string() + "/"}, {"uid", "1.2.3"}, {"transferSyntax", syntax}}));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const auto result = run.result();
  if (!result || !result->get("path")) return {};
  return result->get("path")->as_array().at(0).as_string();
}

std::vector<Uint8> pixels_of(DcmDataset& dataset) {
  const Uint8* pixels = nullptr;
  unsigned long length = 0;
  EXPECT_TRUE(dataset.findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
  return pixels == nullptr ? std::vector<Uint8>{} : std::vector<Uint8>(pixels, pixels + length);
}

TEST(MappedLibraries, AnUploadMapsTheImageDecodersOnlyToDecompressAFile) {
  if (!fs::exists("/proc/self/maps")) GTEST_SKIP() << "no /proc on this system";
  if (!HELPER_MODULES) GTEST_SKIP() << "this build links the decoders into the network module";
  constexpr const char* EXPLICIT_LITTLE = "1.2.840.10008.1.2.1";
  constexpr const char* RLE = "1.2.840.10008.1.2.5";
  constexpr const char* JPEG_LS = "1.2.840.10008.1.2.4.80";
  test_support::ScratchDirectory directory;
  const fs::path uncompressed = converted_page(directory.path(), EXPLICIT_LITTLE);
  ASSERT_FALSE(uncompressed.empty());
  const std::vector<Uint8> expected = pixels_of(*test_support::read_dicom(uncompressed)->getDataset());

  struct Case {
    const char* page_syntax;
    std::vector<std::string> peer_accepts;
    const char* arrives_in;
    bool decoders;
  };
  const std::vector<Case> cases = {
      // dcmdata decodes RLE itself.
      {RLE, {EXPLICIT_LITTLE}, EXPLICIT_LITTLE, false},
      {JPEG_LS, {JPEG_LS, EXPLICIT_LITTLE}, JPEG_LS, false},
      {JPEG_LS, {EXPLICIT_LITTLE}, EXPLICIT_LITTLE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page_syntax) + " to a peer taking " + c.peer_accepts.front());
    const fs::path page = converted_page(directory.path(), c.page_syntax);
    ASSERT_FALSE(page.empty());
    PeerScript script(PeerBehaviour::AnswerStore);
    script.accepted_transfer_syntaxes = c.peer_accepts;
    script.response_delay = std::chrono::milliseconds(150);
    ScriptedPeer peer(script);
    const MappedRun mapped =
        run_watched("upload", vorlane::json::Object{{"path", page.string()}, {"peer", peer_record(peer.port())}});
    ASSERT_EQ(mapped.run.exit_status, 0) << mapped.run.err;
    EXPECT_EQ(mapped.run.result()->get("status")->as_string(), "0x0000") << mapped.run.out;
    for (const std::string& library : DECODER_LIBRARIES) {
      // Where they are needed, the module and its JPEG-LS library stand for the rest, which come with them.
      if (c.decoders && library != "vorlane-worker-decoders" && library != "libdcmjpls") continue;
      EXPECT_EQ(maps_one_containing(mapped.files, library), c.decoders) << library << ": " << listed(mapped.files);
    }
    for (const std::string& library : TLS_LIBRARIES) {
      EXPECT_FALSE(maps_one_containing(mapped.files, library)) << library << ": " << listed(mapped.files);
    }
    const test_support::PeerObservation& seen = peer.observation();
    EXPECT_EQ(seen.store_transfer_syntax, c.arrives_in);
    ASSERT_TRUE(seen.stored_dataset);
    if (std::string(c.arrives_in) == EXPLICIT_LITTLE) {
      EXPECT_EQ(pixels_of(*seen.stored_dataset), expected);
    }
  }
}

}  // namespace
