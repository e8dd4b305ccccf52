// Conversion speed and memory: the worker's "convert" job on a generated report of many pages,
// interleaved with Poppler's own page renderer (pdftoppm) rendering the same document at
// 144 dpi to files. Prints both medians, their ratio, and the job's peak resident set beside
// the bytes of pixels it produces.
//
//   bench_convert WORKER [PAGES] [ROUNDS]     (defaults: 40 pages, 7 rounds)

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dcmtk/dcmdata/dctk.h>

#include "base64/base64.h"
#include "json/json.h"
#include "pdf_writer.h"

namespace {

namespace fs = std::filesystem;

struct ChildRun {
  double seconds = 0;
  long peak_rss_kib = 0;
  int exit_status = -1;
  int signal = 0;
};

// Runs `argv` with `environment` added, standard output to `out_file`, and waits for it.
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   const fs::path& out_file) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    if (null >= 0) dup2(null, STDERR_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.peak_rss_kib = usage.ru_maxrss;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void write_template(const fs::path& path) {
  DcmFileFormat file;
  DcmDataset& dataset = *file.getDataset();
  dataset.putAndInsertString(DCM_PatientName, "Bench^Patient");
  dataset.putAndInsertString(DCM_PatientID, "BENCH-1");
  dataset.putAndInsertString(DCM_PatientSex, "O");
  dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.42");
  if (file.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) throw std::runtime_error("cannot write template");
}

// Total pixel bytes (RGB, 3 per pixel) of the PPM files pdftoppm wrote.
std::uint64_t pixel_bytes_of(const fs::path& directory) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() != ".ppm") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::string magic;
    std::uint64_t width = 0, height = 0;
    file >> magic >> width >> height;
    total += width * height * 3;
  }
  return total;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " WORKER [PAGES] [ROUNDS]\n";
    return 2;
  }
  const fs::path worker = fs::absolute(argv[1]);
  const int pages = argc > 2 ? std::atoi(argv[2]) : 40;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;

  std::string scratch_pattern = (fs::temp_directory_path() / "bench_convert.XXXXXX").string();
  if (mkdtemp(scratch_pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path scratch = scratch_pattern;
  // The scratch directory goes however the run ends.
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_scratch{scratch};
  fs::create_directories(scratch / "in");
  fs::create_directories(scratch / "jobs");
  fs::create_directories(scratch / "ppm");
  const fs::path pdf = scratch / "in" / "report.pdf";
  test_support::PdfDocument document;
  for (int i = 0; i < pages; ++i) document.pages.push_back(test_support::report_page(i + 1));
  test_support::write_pdf(pdf, document);
  const std::string uid = "1.2.826.0.1.3680043.2.1125.42";
  write_template(scratch / "jobs" / ("template," + uid + ".dcm"));

  const std::string request = json::serialize(json::Object{
      {"documentPath", pdf.string()}, {"path", (scratch / "jobs").string() + "/"}, {"uid", uid}});
  const std::vector<std::string> worker_argv = {worker.string()};
  const std::vector<std::string> worker_env = {"py_command=convert", "py_data=" + base64::encode(request)};
  const std::vector<std::string> reference_argv = {"pdftoppm", "-r", "144", pdf.string(), (scratch / "ppm" / "page").string()};
  const fs::path worker_out = scratch / "worker.out", reference_out = scratch / "pdftoppm.out";

  // Each run starts as a job does, without earlier results to replace: replacing a file
  // makes the file system write the new one out at once, for both programs alike.
  auto clear_directory = [](const fs::path& directory, const std::string& prefix) {
    for (const auto& entry : fs::directory_iterator(directory)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path());
    }
  };
  auto run_ours = [&] {
    clear_directory(scratch / "jobs", "converted,");
    ChildRun run = run_child(worker_argv, worker_env, worker_out);
    std::ifstream out(worker_out);
    const std::string text{std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>()};
    if (run.exit_status != 0 || text.find("\n@return:\"") == std::string::npos) {
      throw std::runtime_error("the convert job failed (exit status " + std::to_string(run.exit_status) + ", signal " +
                               std::to_string(run.signal) + ")");
    }
    return run;
  };
  auto run_reference = [&] {
    clear_directory(scratch / "ppm", "page");
    ChildRun run = run_child(reference_argv, {}, reference_out);
    if (run.exit_status != 0) throw std::runtime_error("pdftoppm failed");
    return run;
  };

  run_ours();  // warm the page cache and the font caches for both
  run_reference();
  std::vector<double> ours, reference;
  long peak_rss_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first, so neither always meets a cache the other warmed.
    if (round % 2 == 0) {
      const ChildRun run = run_ours();
      ours.push_back(run.seconds);
      peak_rss_kib = std::max(peak_rss_kib, run.peak_rss_kib);
      reference.push_back(run_reference().seconds);
    } else {
      reference.push_back(run_reference().seconds);
      const ChildRun run = run_ours();
      ours.push_back(run.seconds);
      peak_rss_kib = std::max(peak_rss_kib, run.peak_rss_kib);
    }
  }

  run_reference();  // the files to count
  const std::uint64_t pixel_bytes = pixel_bytes_of(scratch / "ppm");
  const double ours_median = median(ours), reference_median = median(reference);
  const double ratio = ours_median / reference_median;
  const double mib = 1024.0 * 1024.0;
  const double peak_mib = peak_rss_kib / 1024.0, pixel_mib = pixel_bytes / mib;
  const double rss_limit_mib = 1.15 * pixel_mib + 80;
  // The cores the job may use: fewer than the machine has under taskset or a container's mask.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&allowed))
                             : std::thread::hardware_concurrency();

  std::printf("document: %d pages with text and graphics, 144 dpi, %u cores\n", pages, cores);
  std::printf("convert job (vorlane-worker):       median %8.1f ms over %d rounds\n", ours_median * 1000, rounds);
  std::printf("pdftoppm -r 144 to files:           median %8.1f ms over %d rounds\n", reference_median * 1000,
              rounds);
  std::printf("ratio convert / pdftoppm:           %.3f (goal <= 0.6 with 2+ cores: %s; aim <= 0.25 with 8+: %s)\n",
              ratio, ratio <= 0.6 ? "met" : "NOT met",
              cores < 8 ? "not applicable" : ratio <= 0.25 ? "met" : "NOT met");
  std::printf("peak RSS of the convert job:        %.1f MiB; pixel bytes %.1f MiB; limit 1.15 x pixels + 80 = %.1f "
              "MiB: %s\n",
              peak_mib, pixel_mib, rss_limit_mib, peak_mib <= rss_limit_mib ? "met" : "NOT met");

  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "bench_convert: " << error.what() << "\n";
    return 1;
  }
}
