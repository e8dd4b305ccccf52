// SPDX-License-Identifier: GPL-2.0-or-later
// Compressed pages, as "convert" writes them, uploaded to real peers: Orthanc, DCMTK's storescp
// and dcmqrscp, each taking the page's own syntax, and a storescp that takes only uncompressed
// pixels. Every page arrives with the pixels of the uncompressed page.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include "dicom_fixtures.h"
#include "json/json.h"
#include "orthanc_server.h"
#include "pdf_writer.h"
#include "scratch_directory.h"
#include "worker_process.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

constexpr const char* EXPLICIT_LITTLE = "1.2.840.10008.1.2.1";
constexpr const char* IMPLICIT_LITTLE = "1.2.840.10008.1.2";
constexpr const char* RLE = "1.2.840.10008.1.2.5";
constexpr const char* JPEG_LS = "1.2.840.10008.1.2.4.80";
constexpr const char* STUDY_UID = "1.2.826.0.1.3680043.2.1125.31";

bool port_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// One of DCMTK's storage programs on 127.0.0.1, listening on `port` until the object goes.
class ToolPeer {
 public:
  ToolPeer(std::vector<std::string> argv, std::uint16_t port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (std::string& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!port_answers(port)) {
      int status = 0;
      if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error(argv[0] + " did not start (it is installed by scripts/setup)");
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(argv[0] + " does not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ToolPeer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ToolPeer(const ToolPeer&) = delete;
  ToolPeer& operator=(const ToolPeer&) = delete;

 private:
  pid_t pid_ = -1;
};

// The pixels of a file, decompressed in this process where they are compressed.
std::vector<Uint8> pixels_of(DcmFileFormat& file) {
  static const bool registered = [] {
    DcmRLEDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    return true;
  }();
  (void)registered;
  DcmDataset& dataset = *file.getDataset();
  EXPECT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
  const Uint8* pixels = nullptr;
  unsigned long length = 0;
  EXPECT_TRUE(dataset.findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
  return pixels == nullptr ? std::vector<Uint8>{} : std::vector<Uint8>(pixels, pixels + length);
}

// The one file in `directory` (recursively) whose name holds none of `skipped`.
fs::path only_file_in(const fs::path& directory, const std::vector<std::string>& skipped = {}) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    bool skip = false;
    for (const std::string& part : skipped) skip = skip || name.find(part) != std::string::npos;
    if (!skip) found.push_back(entry.path());
  }
  EXPECT_EQ(found.size(), 1u) << directory;
  return found.empty() ? fs::path() : found[0];
}

class CompressedUpload : public testing::Test {
 protected:
  // The same report converted three times: uncompressed, RLE and JPEG-LS. Its second page is
  // 3 pixels wide, 189 bytes of pixels: odd lengths travel too.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDirectory();
    write_pdf(*scratch_ / "report.pdf", {{report_page(1), solid_page(1.5, 10.5, pdf_blue)}});
    for (const std::string syntax : {EXPLICIT_LITTLE, RLE, JPEG_LS}) {
      const fs::path jobs = *scratch_ / ("jobs-" + syntax);
      fs::create_directories(jobs);
      test_support::write_template(jobs / (std::string("template,") + STUDY_UID + ".dcm"),
                                   {{"PatientName", "Doe^Jane"}, {"PatientID", "PID-31"}, {"StudyInstanceUID", STUDY_UID}});
      const vorlane::json::Object request{{"documentPath", (*scratch_ / "report.pdf").string()},
                                          {"path", jobs.string() + "/"},
                                          {"uid", STUDY_UID},
                                          {"transferSyntax", syntax}};
      const WorkerRun run = run_worker("convert", vorlane::json::serialize(request));
      ASSERT_EQ(run.exit_status, 0) << run.err;
      std::vector<fs::path> pages;
      const vorlane::json::Value result = run.result().value_or(vorlane::json::Value{});
      for (const auto& page : result.get("path")->as_array()) pages.emplace_back(page.as_string());
      ASSERT_EQ(pages.size(), 2u);
      pages_[syntax] = pages;
    }
    for (const fs::path& page : pages_[EXPLICIT_LITTLE]) {
      expected_pixels_.push_back(pixels_of(*read_dicom(page)));
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  static vorlane::json::Object peer(const std::string& aet, std::uint16_t port) {
    return vorlane::json::Object{{"aec", "VORLANE"}, {"aet", aet}, {"host", "127.0.0.1"}, {"port", port}, {"timeout", 10}};
  }

  // Uploads every compressed page to the peer; `received(page)` gives the file the peer
  // stored, which must hold `arrival_syntax(syntax)` and the uncompressed page's pixels.
  static void upload_all(const vorlane::json::Object& peer_record, const std::function<fs::path(const fs::path&)>& received,
                         const std::function<std::vector<std::string>(const std::string&)>& arrival_syntaxes) {
    for (const std::string syntax : {RLE, JPEG_LS}) {
      for (std::size_t i = 0; i < pages_[syntax].size(); ++i) {
        const fs::path& page = pages_[syntax][i];
        SCOPED_TRACE(page.string());
        const WorkerRun run = run_worker(
            "upload", vorlane::json::serialize(vorlane::json::Object{{"path", page.string()}, {"peer", peer_record}}));
        ASSERT_EQ(run.exit_status, 0) << run.err;
        ASSERT_EQ(run.result()->get("status")->as_string(), "0x0000") << run.out << run.err;
        const fs::path stored = received(page);
        ASSERT_FALSE(stored.empty());
        auto file = read_dicom(stored);
        const std::string arrived = string_value(*file, "TransferSyntaxUID").value_or("");
        const std::vector<std::string> allowed = arrival_syntaxes(syntax);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), arrived), allowed.end()) << "arrived in " << arrived;
        EXPECT_EQ(string_value(*file, "SOPInstanceUID"), string_value(*read_dicom(page), "SOPInstanceUID"));
        EXPECT_EQ(pixels_of(*file), expected_pixels_[i]);
      }
    }
  }

  static fs::path directory(const std::string& name) {
    const fs::path path = *scratch_ / name;
    fs::create_directories(path);
    return path;
  }

  static ScratchDirectory* scratch_;
  static std::map<std::string, std::vector<fs::path>> pages_;
  static std::vector<std::vector<Uint8>> expected_pixels_;
};

ScratchDirectory* CompressedUpload::scratch_ = nullptr;
std::map<std::string, std::vector<fs::path>> CompressedUpload::pages_;
std::vector<std::vector<Uint8>> CompressedUpload::expected_pixels_;

std::vector<std::string> as_sent(const std::string& syntax) { return {syntax}; }
std::vector<std::string> uncompressed(const std::string&) { return {EXPLICIT_LITTLE, IMPLICIT_LITTLE}; }

TEST_F(CompressedUpload, OrthancStoresThePagesAsTheyAre) {
  OrthancServer& pacs = shared_orthanc();
  pacs.clear();
  const fs::path fetched = directory("orthanc");
  upload_all(pacs.peer("VORLANE", 10), [&](const fs::path& page) {
    const std::string uid = string_value(*read_dicom(page), "SOPInstanceUID").value_or("");
    const std::vector<std::string> instances = pacs.lookup(uid, "Instance");
    if (instances.size() != 1) return fs::path();
    const fs::path file = fetched / (uid + ".dcm");
    std::ofstream(file, std::ios::binary) << pacs.get("/instances/" + instances[0] + "/file").body;
    return file;
  }, as_sent);
}

// storescp keeps what arrives bit for bit (+B); with +xa it takes every syntax it knows, as
// it is, and without it only uncompressed ones, for which upload decompresses.
TEST_F(CompressedUpload, StorescpTakesThemAsTheyAreOrDecompressed) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> (*arrival)(const std::string&);
  };
  for (const Case& c : {Case{"all syntaxes", {"+xa"}, as_sent}, Case{"uncompressed only", {}, uncompressed}}) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = free_loopback_port();
    const fs::path output = directory("storescp " + c.name);
    std::vector<std::string> argv = {"storescp", "-aet", "STORESCP", "+B", "-od", output.string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(std::to_string(port));
    ToolPeer storescp(argv, port);
    upload_all(peer("STORESCP", port), [&](const fs::path& page) {
      const fs::path file = only_file_in(output);
      const fs::path kept = output.parent_path() / (output.filename().string() + "-" + page.filename().string());
      fs::rename(file, kept);
      return kept;
    }, c.arrival);
  }
}

// dcmqrscp, an archive with a storage area of its own, takes the page's syntax when it is
// told to prefer it.
TEST_F(CompressedUpload, DcmqrscpStoresThemInItsArchive) {
  for (const auto& [syntax, option] : {std::pair<std::string, std::string>{RLE, "+xr"}, {JPEG_LS, "+xt"}}) {
    SCOPED_TRACE(option);
    const std::uint16_t port = free_loopback_port();
    const fs::path storage = directory("dcmqrscp" + option + "/storage");
    const fs::path config = storage.parent_path() / "dcmqrscp.cfg";
    std::ofstream(config) << "NetworkTCPPort = " << port << "\nMaxPDUSize = 16384\nMaxAssociations = 4\n"
                          << "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
                          << "AETable BEGIN\nDCMQRSCP " << storage.string() << " RW (10, 200mb) ANY\nAETable END\n";
    ToolPeer dcmqrscp({"dcmqrscp", "-c", config.string(), option}, port);
    std::set<fs::path> seen;
    upload_all(peer("DCMQRSCP", port), [&](const fs::path&) {
      fs::path newest;
      for (const auto& entry : fs::directory_iterator(storage)) {
        if (entry.path().filename() != "index.dat" && !seen.count(entry.path())) newest = entry.path();
      }
      seen.insert(newest);
      return newest;
    }, [&](const std::string& sent) { return sent == syntax ? as_sent(sent) : uncompressed(sent); });
  }
}

// A small compressed file that declares a huge image (65535 x 65535 RGB pixels, 12.9 GB, in
// the few bytes of a 3-pixel-wide page) is refused before anything is decompressed for a peer
// that takes only uncompressed pixels: the worker fails, saying why, in little memory.
TEST_F(CompressedUpload, AHugeDeclaredImageIsRefusedRatherThanDecompressed) {
  const std::uint16_t port = free_loopback_port();
  const fs::path output = directory("storescp huge");
  ToolPeer storescp({"storescp", "-aet", "STORESCP", "-od", output.string(), std::to_string(port)}, port);
  for (const std::string syntax : {RLE, JPEG_LS}) {
    SCOPED_TRACE(syntax);
    auto file = read_dicom(pages_[syntax][1]);
    ASSERT_TRUE(file->getDataset()->putAndInsertUint16(DCM_Rows, 65535).good());
    ASSERT_TRUE(file->getDataset()->putAndInsertUint16(DCM_Columns, 65535).good());
    const fs::path huge = directory("huge") / ("huge-" + syntax + ".dcm");
    ASSERT_TRUE(file->saveFile(huge.c_str(), DcmXfer(syntax.c_str()).getXfer()).good());
    ASSERT_LT(fs::file_size(huge), 4096u);

    const WorkerRun run = run_worker(
        "upload", vorlane::json::serialize(vorlane::json::Object{{"path", huge.string()}, {"peer", peer("STORESCP", port)}}));
    EXPECT_EQ(run.exit_status, 1) << run.out;
    EXPECT_FALSE(run.result());
    EXPECT_NE(run.err.find("cannot decompress the pixel data"), std::string::npos) << run.err;
    if (PEAK_MEMORY_IS_THE_PROGRAMS) {
      EXPECT_LT(run.peak_memory_kib, 100 * 1024);
    }
  }
  EXPECT_TRUE(fs::is_empty(output));
}

}  // namespace
