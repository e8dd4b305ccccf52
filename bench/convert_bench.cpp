// SPDX-License-Identifier: GPL-2.0-or-later
// Conversion speed, size and memory: the worker's "convert" job on documents we did not write
// (a manual, a PDF of large photographs), uncompressed, RLE Lossless and JPEG-LS Lossless, each
// round interleaved with the best a user can do with Poppler's own program: N pdftoppm -r 144
// processes at once over page ranges, N the cores the run may use. Prints per document and
// encoding the bytes written, the medians, the ranges of the per-round ratios and the worker
// process's peak resident set, then the goals for these cores and whether each is met; exits 1
// when one is missed.
//
//   bench_convert WORKER ROUNDS DOCUMENT...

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
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dcmtk/dcmdata/dctk.h>

#include "base64/base64.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;

// The converter draws with at most this many threads, whatever the cores.
constexpr unsigned MAX_RENDERING_THREADS = 8;
const char* const UNCOMPRESSED = "1.2.840.10008.1.2.1";
const char* const RLE = "1.2.840.10008.1.2.5";
const char* const JPEG_LS = "1.2.840.10008.1.2.4.80";

struct ChildRun {
  double seconds = 0;
  long peak_rss_kib = 0;
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const fs::path& out_file) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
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
  return child;
}

// Waits for `child`; throws unless it exited with status 0. Gives its own peak resident set.
long wait_for(pid_t child, const std::string& what) {
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " failed");
  return usage.ru_maxrss;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string range_of(std::vector<double> values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f-%.2f", *low, *high);
  return text;
}

int page_count(const fs::path& pdf) {
  const std::string command = "pdfinfo '" + pdf.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run pdfinfo");
  char line[512];
  int pages = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    if (std::sscanf(line, "Pages: %d", &pages) == 1) break;
  }
  pclose(pipe);
  if (pages < 1) throw std::runtime_error("pdfinfo finds no pages in " + pdf.string());
  return pages;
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

void clear_directory(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator(path)) {
    if (entry.path().filename().string().rfind("template,", 0) != 0) fs::remove(entry.path());
  }
}

std::uintmax_t bytes_in(const fs::path& path) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(path)) {
    if (entry.path().filename().string().rfind("template,", 0) != 0) total += entry.file_size();
  }
  return total;
}

struct Contender {
  std::string name;  // an encoding's UID, or "pdftoppm"
  std::vector<double> seconds;
  long peak_rss_kib = 0;
  std::uintmax_t bytes = 0;
};

struct Verdicts {
  int missed = 0;
  void judge(const std::string& document, const std::string& goal, bool met) {
    std::printf("  %-28s %-60s %s\n", document.c_str(), goal.c_str(), met ? "met" : "NOT met");
    if (!met) ++missed;
  }
};

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

void measure(const fs::path& worker, const fs::path& scratch, const fs::path& pdf, int rounds, unsigned cores,
             Verdicts& verdicts, bool is_manual) {
  const int pages = page_count(pdf);
  const std::string uid = "1.2.826.0.1.3680043.2.1125.42";
  const fs::path jobs = scratch / "jobs", ppm = scratch / "ppm";
  fs::create_directories(jobs);
  fs::create_directories(ppm);
  write_template(jobs / ("template," + uid + ".dcm"));

  std::vector<Contender> contenders = {{UNCOMPRESSED, {}, 0, 0}, {RLE, {}, 0, 0}, {JPEG_LS, {}, 0, 0}, {"pdftoppm", {}, 0, 0}};
  auto run = [&](Contender& contender) {
    clear_directory(jobs);
    clear_directory(ppm);
    const auto started = std::chrono::steady_clock::now();
    if (contender.name == "pdftoppm") {
      // N processes over contiguous page ranges, as even as they come.
      const unsigned processes = std::min<unsigned>(cores, static_cast<unsigned>(pages));
      std::vector<pid_t> children;
      for (unsigned i = 0; i < processes; ++i) {
        const int first = 1 + static_cast<int>(i * pages / processes), last = static_cast<int>((i + 1) * pages / processes);
        children.push_back(spawn({"pdftoppm", "-r", "144", "-f", std::to_string(first), "-l", std::to_string(last),
                                  pdf.string(), (ppm / "page").string()},
                                 {}, scratch / "pdftoppm.out"));
      }
      for (pid_t child : children) wait_for(child, "pdftoppm");
    } else {
      const std::string request = vorlane::json::serialize(vorlane::json::Object{
          {"documentPath", pdf.string()}, {"path", jobs.string() + "/"}, {"uid", uid}, {"transferSyntax", contender.name}});
      const pid_t child = spawn({worker.string()}, {"py_command=convert", "py_data=" + vorlane::base64::encode(request)},
                                scratch / "worker.out");
      contender.peak_rss_kib = std::max(contender.peak_rss_kib, wait_for(child, "the convert job"));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    contender.bytes = bytes_in(contender.name == "pdftoppm" ? ppm : jobs);
    return seconds;
  };

  for (Contender& contender : contenders) run(contender);  // warm the page cache and the font caches
  for (int round = 0; round < rounds; ++round) {
    // Each round in another order, so that none always meets caches another warmed.
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      Contender& contender = contenders[(i + static_cast<std::size_t>(round)) % contenders.size()];
      contender.seconds.push_back(run(contender));
    }
  }
  clear_directory(jobs);
  clear_directory(ppm);

  const unsigned threads = std::min({cores, MAX_RENDERING_THREADS, static_cast<unsigned>(pages)});
  const double memory_goal_mib = 64 + 16.0 * threads;
  const Contender& uncompressed = contenders[0];
  const Contender& reference = contenders[3];
  auto per_round = [](const Contender& ours, const Contender& theirs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.seconds.size(); ++i) ratios.push_back(ours.seconds[i] / theirs.seconds[i]);
    return ratios;
  };
  const std::string name = pdf.filename().string() + " (" + std::to_string(pages) + " p.)";
  std::printf("\n%s, %u cores, %u rendering threads, %d rounds\n", name.c_str(), cores, threads, rounds);
  std::printf("  %-22s %10s %10s %12s %12s %14s %14s %9s\n", "encoding", "MB", "ms", "vs uncompr.", "range",
              "vs N pdftoppm", "range", "peak MiB");
  for (const Contender& c : contenders) {
    const char* label = c.name == UNCOMPRESSED ? "uncompressed" : c.name == RLE ? "RLE Lossless" : c.name == JPEG_LS ? "JPEG-LS Lossless" : "N pdftoppm (PPM)";
    const bool ours = c.name != "pdftoppm";
    std::printf("  %-22s %10.1f %10.1f %12s %12s %14s %14s %9s\n", label, c.bytes / 1e6, median(c.seconds) * 1000,
                ours ? format("%.3f", median(c.seconds) / median(uncompressed.seconds)).c_str() : "",
                ours ? range_of(per_round(c, uncompressed)).c_str() : "",
                ours ? format("%.3f", median(c.seconds) / median(reference.seconds)).c_str() : "",
                ours ? range_of(per_round(c, reference)).c_str() : "",
                ours ? format("%.1f", c.peak_rss_kib / 1024.0).c_str() : "");
  }
  std::fflush(stdout);

  const bool judged_cores = cores == 2 || cores >= 8;
  std::printf("  goals:\n");
  const Contender& rle = contenders[1];
  const Contender& jpeg_ls = contenders[2];
  if (is_manual) {
    verdicts.judge(name, "RLE bytes <= 1/9 of uncompressed (" + format("1/%.1f", double(uncompressed.bytes) / rle.bytes) + ")",
                   rle.bytes * 9 <= uncompressed.bytes);
    verdicts.judge(name, "JPEG-LS bytes <= 1/12 of uncompressed (" + format("1/%.1f", double(uncompressed.bytes) / jpeg_ls.bytes) + ")",
                   jpeg_ls.bytes * 12 <= uncompressed.bytes);
  }
  if (judged_cores) {
    const double rle_ratio = median(rle.seconds) / median(uncompressed.seconds);
    const double jpeg_ls_ratio = median(jpeg_ls.seconds) / median(uncompressed.seconds);
    const double reference_ratio = median(uncompressed.seconds) / median(reference.seconds);
    // The encodings' goals are set on the manual; on photographs they are shown, not judged.
    if (is_manual) {
      verdicts.judge(name, "RLE time <= 1.0 x uncompressed (" + format("%.3f", rle_ratio) + ")", rle_ratio <= 1.0);
      verdicts.judge(name, "JPEG-LS time <= 1.3 x uncompressed (" + format("%.3f", jpeg_ls_ratio) + ")",
                     jpeg_ls_ratio <= 1.3);
    }
    verdicts.judge(name, "uncompressed <= 0.9 x N pdftoppm (" + format("%.3f", reference_ratio) + ")", reference_ratio <= 0.9);
  }
  for (const Contender* c : {&uncompressed, &rle, &jpeg_ls}) {
    const double peak = c->peak_rss_kib / 1024.0;
    verdicts.judge(name, std::string("peak of ") + (c == &uncompressed ? "uncompressed" : c == &rle ? "RLE" : "JPEG-LS") +
                             " <= " + format("%.0f", memory_goal_mib) + " MiB (" + format("%.1f", peak) + ")",
                   peak <= memory_goal_mib);
  }
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: " << argv[0] << " WORKER ROUNDS DOCUMENT...   (the first document is the text manual)\n";
    return 2;
  }
  const fs::path worker = fs::absolute(argv[1]);
  const int rounds = std::max(1, std::atoi(argv[2]));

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
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                                                             : std::thread::hardware_concurrency();
  std::printf("convert at 144 dpi, uncompressed, RLE and JPEG-LS, against N = %u pdftoppm -r 144 over page ranges "
              "writing PPM files; interleaved, medians of %d rounds, ranges of the per-round ratios\n",
              cores, rounds);
  Verdicts verdicts;
  for (int i = 3; i < argc; ++i) {
    measure(worker, scratch_pattern, fs::absolute(argv[i]), rounds, cores, verdicts, i == 3);
  }
  std::printf("\n%s\n", verdicts.missed == 0 ? "all goals met" : (std::to_string(verdicts.missed) + " goals NOT met").c_str());
  return verdicts.missed == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "bench_convert: " << error.what() << "\n";
    return 1;
  }
}
