// "convert": a PDF report becomes Secondary Capture files in the job directory, one per page,
// carrying the identity of the study whose template file the "template" command wrote.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/console.h"
#include "commands/request.h"
#include "platform/console.h"
#include "commands/commands.h"
#include "vorlane/rgb_sc.h"

namespace commands {
namespace {

namespace fs = std::filesystem;

// Runs for one document take turns: the converter writes its files beside the document under
// names that do not depend on the study, so two runs at once would move each other's pages.
// The advisory lock is held from before the first file is written until the last is moved.
class DocumentLock {
 public:
  explicit DocumentLock(const std::string& document_path) {
    descriptor_ = ::open(document_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) {
      throw std::runtime_error("cannot open the document " + document_path + ": " + std::strerror(errno));
    }
    while (::flock(descriptor_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(descriptor_);
      throw std::runtime_error("cannot lock the document " + document_path + ": " + std::strerror(error));
    }
  }
  ~DocumentLock() { ::close(descriptor_); }  // closing releases the lock
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

 private:
  int descriptor_ = -1;
};

// Moves `source` to `target`, replacing a file there: a rename, or across volumes a copy into
// the target's directory renamed over the target, then the source removed.
void move_file(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::rename(source, target, error);
  if (!error) return;
  if (error != std::errc::cross_device_link) {
    throw std::runtime_error("cannot move " + source.string() + " to " + target.string() + ": " + error.message());
  }
  fs::path partial = target;
  partial += ".partial";
  try {
    fs::copy_file(source, partial, fs::copy_options::overwrite_existing);
    fs::rename(partial, target);
  } catch (const fs::filesystem_error& failure) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw std::runtime_error("cannot move " + source.string() + " to " + target.string() + ": " +
                             failure.code().message());
  }
  fs::remove(source, error);
  if (error) {
    throw std::runtime_error("cannot remove " + source.string() + " after copying it to " + target.string() + ": " +
                             error.message());
  }
}

}  // namespace

json::Value convert(const json::Value& data) {
  const std::string document_path = require_path_text(data, "documentPath");
  const std::string path = require_path_text(data, "path");
  const std::string uid = require_study_key(data);

  // The job directory is a text prefix: names are appended as they stand.
  const std::string template_file = path + "template," + uid + ".dcm";
  vorlane::RgbScConverter converter(144, false);

  const DocumentLock lock(document_path);
  const std::vector<fs::path> written = converter.run(document_path, template_file, ".dcm");
  if (written.empty()) throw std::runtime_error("the document " + document_path + " has no pages");

  json::Array converted;
  for (const fs::path& file : written) {
    const std::string target = path + "converted," + uid + "," + file.filename().string();
    move_file(file, target);
    converted.emplace_back(target);
  }
  platform::write_diagnostic_line(written.front().filename().string());
  return json::Object{{"status", ""}, {"path", std::move(converted)}};
}

}  // namespace commands
