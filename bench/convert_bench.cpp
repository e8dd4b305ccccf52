// SPDX-License-Identifier: GPL-2.0-or-later
// Conversion speed and memory: the worker's "convert" job on generated reports of several
// lengths, each interleaved with Poppler's own page renderer (pdftoppm) rendering the same
// document at 144 dpi to files. Prints, per length, both medians, their ratio and the job's
// peak resident set, and whether they meet the goals for the cores the job may use.
//
//   bench_convert WORKER [PAGES[,PAGES...]] [ROUNDS]     (defaults: 1,36,396 pages, 5 rounds)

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
#include <optional>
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

struct Measurement {
  int pages = 0;
  double ours_median = 0, reference_median = 0;
  double peak_mib = 0;
  double ratio() const { return ours_median / reference_median; }
};

// Converts a generated report of `pages` pages `rounds` times, alternating with pdftoppm.
Measurement measure(const fs::path& worker, const fs::path& scratch, int pages, int rounds) {
  const fs::path directory = scratch / std::to_string(pages);
  fs::create_directories(directory / "in");
  fs::create_directories(directory / "jobs");
  fs::create_directories(directory / "ppm");
  const fs::path pdf = directory / "in" / "report.pdf";
  test_support::PdfDocument document;
  for (int i = 0; i < pages; ++i) document.pages.push_back(test_support::report_page(i + 1));
  test_support::write_pdf(pdf, document);
  const std::string uid = "1.2.826.0.1.3680043.2.1125.42";
  write_template(directory / "jobs" / ("template," + uid + ".dcm"));

  const std::string request = vorlane::json::serialize(vorlane::json::Object{
      {"documentPath", pdf.string()}, {"path", (directory / "jobs").string() + "/"}, {"uid", uid}});
  const std::vector<std::string> worker_argv = {worker.string()};
  const std::vector<std::string> worker_env = {"py_command=convert", "py_data=" + vorlane::base64::encode(request)};
  const std::vector<std::string> reference_argv = {"pdftoppm", "-r", "144", pdf.string(),
                                                   (directory / "ppm" / "page").string()};
  const fs::path worker_out = directory / "worker.out", reference_out = directory / "pdftoppm.out";

  // Each run starts as a job does, without earlier results to replace: replacing a file
  // makes the file system write the new one out at once, for both programs alike.
  auto clear_directory = [](const fs::path& path, const std::string& prefix) {
    for (const auto& entry : fs::directory_iterator(path)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path());
    }
  };
  auto run_ours = [&] {
    clear_directory(directory / "jobs", "converted,");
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
    clear_directory(directory / "ppm", "page");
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
  // Gigabytes of pages need not wait for the next length.
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  return {pages, median(ours), median(reference), peak_rss_kib / 1024.0};
}

// The goal for the ratio on this many cores: none between the core counts named.
std::optional<double> ratio_goal(unsigned cores) {
  if (cores == 1) return 1.0;
  if (cores == 2) return 0.6;
  if (cores >= 8) return 0.25;
  return std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " WORKER [PAGES[,PAGES...]] [ROUNDS]\n";
    return 2;
  }
  const fs::path worker = fs::absolute(argv[1]);
  std::vector<int> page_counts;
  std::stringstream counts(argc > 2 ? argv[2] : "1,36,396");
  for (std::string count; std::getline(counts, count, ',');) page_counts.push_back(std::stoi(count));
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  std::string scratch_pattern = (fs::temp_directory_path() / "bench_convert.XXXXXX").string();
  if (mkdtemp(scratch_pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The scratch directory goes however the run ends.
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_scratch{scratch_pattern};

  // The cores the job may use: fewer than the machine has under taskset or a container's mask.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&allowed))
                             : std::thread::hardware_concurrency();
  const std::optional<double> goal = ratio_goal(cores);

  std::printf("reports with text and graphics at 144 dpi; convert job against pdftoppm -r 144 writing its files,\n"
              "alternating, medians of %d rounds; %u cores\n",
              rounds, cores);
  std::printf("%6s %6s %12s %12s %7s %10s  %s\n", "pages", "cores", "convert ms", "pdftoppm ms", "ratio", "peak MiB",
              "goals");
  std::vector<Measurement> measured;
  for (int pages : page_counts) {
    const Measurement m = measure(worker, scratch_pattern, pages, rounds);
    measured.push_back(m);
    std::string verdict;
    if (pages >= 36 && goal) verdict += std::string("ratio <= ") + std::to_string(*goal).substr(0, 4) + ": " +
                                        (m.ratio() <= *goal ? "met" : "NOT met");
    if (pages >= 396) {
      if (cores == 2) verdict += std::string("; peak <= 300 MiB: ") + (m.peak_mib <= 300 ? "met" : "NOT met");
      for (const Measurement& shorter : measured) {
        if (shorter.pages == 36) {
          verdict += std::string("; peak <= 1.5 x 36 pages' (") + std::to_string(static_cast<int>(1.5 * shorter.peak_mib)) +
                     " MiB): " + (m.peak_mib <= 1.5 * shorter.peak_mib ? "met" : "NOT met");
        }
      }
    }
    std::printf("%6d %6u %12.1f %12.1f %7.3f %10.1f  %s\n", m.pages, cores, m.ours_median * 1000,
                m.reference_median * 1000, m.ratio(), m.peak_mib, verdict.c_str());
    std::fflush(stdout);
  }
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
