// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/publication.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "file_moves.h"

namespace vorlane::platform {
namespace fs = std::filesystem;

namespace {

// The record's first line; a record that does not begin with it was not written by us.
constexpr std::string_view RECORD_HEADER = "vorlane publication 1";

// One target of a publication as the record lists it: where the new file waits, and where the
// old one goes (empty when there is none).
struct Move {
  fs::path target;
  fs::path staged;
  fs::path aside;
};

fs::path directory_of(const fs::path& path) {
  fs::path directory = path.parent_path();
  return directory.empty() ? fs::path(".") : directory;
}

// A name's bytes on one line: backslash, tab, line feed and carriage return escaped.
std::string escaped(const fs::path& path) {
  std::string text;
  for (char c : bytes_of_path(path)) {
    switch (c) {
      case '\\': text += "\\\\"; break;
      case '\t': text += "\\t"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      default: text.push_back(c);
    }
  }
  return text;
}

fs::path unescaped(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) throw std::runtime_error("a name ends in an escape");
    switch (text[i]) {
      case '\\': bytes.push_back('\\'); break;
      case 't': bytes.push_back('\t'); break;
      case 'n': bytes.push_back('\n'); break;
      case 'r': bytes.push_back('\r'); break;
      default: throw std::runtime_error("a name holds an unknown escape");
    }
  }
  return bytes.empty() ? fs::path() : path_of_bytes(bytes);
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open it");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read it");
  return text;
}

std::vector<Move> read_record(const fs::path& record) {
  const std::string text = read_whole_file(record);
  std::vector<Move> moves;
  std::size_t at = 0;
  bool header = true;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) throw std::runtime_error("its last line is cut short");
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (header) {
      if (line != RECORD_HEADER) throw std::runtime_error("it is no record of a publication");
      header = false;
      continue;
    }
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos) throw std::runtime_error("a line has fewer than three names");
    moves.push_back({unescaped(line.substr(0, first)), unescaped(line.substr(first + 1, second - first - 1)),
                     unescaped(line.substr(second + 1))});
  }
  if (header) throw std::runtime_error("it is empty");
  return moves;
}

// The record appears whole or not at all; on its way it has a hidden name of the set, which the
// next run removes should this one die before the record has its own.
void write_record(const fs::path& record, const std::string& hidden_prefix, const std::vector<Move>& moves) {
  std::string text(RECORD_HEADER);
  text += '\n';
  for (const Move& move : moves) {
    text += escaped(move.target) + '\t' + escaped(move.staged) + '\t' + escaped(move.aside) + '\n';
  }
  PendingFile file(record, hidden_prefix);
  file.write(text.data(), text.size());
  const fs::path staged = file.stage(hidden_prefix);
  try {
    move_replacing(staged, record);
  } catch (...) {
    remove_file(staged);
    throw;
  }
}

// Puts every old file back at its target and removes every new one, wherever the moves had
// got to; the file system itself says how far: an old file still aside was moved, a new file
// no longer staged took its target's name. Doing it twice does no harm, so a run that dies
// while undoing leaves a record that the next run undoes in turn.
void undo(const std::vector<Move>& moves) {
  std::string failure;
  for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
    try {
      if (!move->aside.empty()) {
        if (name_taken(move->aside)) move_replacing(move->aside, move->target);
      } else if (!name_taken(move->staged) && name_taken(move->target) && !remove_file(move->target)) {
        throw std::runtime_error("cannot remove " + utf8_of(move->target));
      }
      if (name_taken(move->staged)) remove_file(move->staged);
    } catch (const std::exception& error) {
      if (failure.empty()) failure = error.what();
    }
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

// Files of ours under `prefix` in `directory` that no record names any longer: pages of a run
// that ended before publishing, old files of one that ended after.
void remove_hidden_files(const fs::path& directory, const std::string& prefix) {
  const auto wanted = path_of_bytes(prefix).native();
  std::error_code error;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    const fs::path name = entry->path().filename();
    if (name.native().size() > wanted.size() && name.native().starts_with(wanted)) remove_file(entry->path());
  }
}

}  // namespace

Publication::Publication(fs::path record, std::string hidden_prefix)
    : record_(std::move(record)), hidden_prefix_(std::move(hidden_prefix)) {
  if (name_taken(record_)) {
    try {
      undo(read_record(record_));
    } catch (const std::exception& error) {
      throw std::runtime_error("cannot put back the files that an interrupted run listed in " +
                               utf8_of(record_) + ": " + error.what());
    }
    if (!remove_file(record_)) throw std::runtime_error("cannot remove " + utf8_of(record_));
  }
  remove_hidden_files(directory_of(record_), hidden_prefix_);
}

Publication::~Publication() {
  if (published_) return;
  for (const Staged& staged : staged_) {
    if (!staged.file.empty()) remove_file(staged.file);
  }
}

PendingFile Publication::create(const fs::path& target) const { return PendingFile(target, hidden_prefix_); }

void Publication::add(std::size_t index, PendingFile&& file) {
  PendingFile taken(std::move(file));
  const fs::path target = taken.target();
  fs::path staged = taken.stage(hidden_prefix_);
  std::lock_guard lock(mutex_);
  if (staged_.size() <= index) staged_.resize(index + 1);
  staged_[index] = {target, std::move(staged)};
}

std::vector<fs::path> Publication::publish() {
  std::vector<Move> moves;
  moves.reserve(staged_.size());
  for (const Staged& staged : staged_) {
    if (staged.file.empty()) throw std::logic_error("a file of the set was never added");
    moves.push_back({staged.target, staged.file, {}});
  }
  // Every target known to be replaceable before the first moves; a failure here has changed
  // nothing.
  std::vector<std::optional<HeldFile>> old(moves.size());
  for (std::size_t i = 0; i < moves.size(); ++i) {
    old[i] = HeldFile::hold(moves[i].target);
    if (old[i]) moves[i].aside = directory_of(moves[i].target) / random_name(hidden_prefix_);
  }
  write_record(record_, hidden_prefix_, moves);

  std::exception_ptr failure;
  try {
    for (std::size_t i = 0; i < moves.size(); ++i) {
      if (old[i]) old[i]->move_to(moves[i].aside);
      try {
        move_replacing(moves[i].staged, moves[i].target);
      } catch (const std::exception& error) {
        throw std::runtime_error("cannot write " + utf8_of(moves[i].target) + ": " + error.what());
      }
    }
    if (!remove_file(record_)) throw std::runtime_error("cannot remove " + utf8_of(record_));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    for (std::optional<HeldFile>& file : old) {
      if (file) file->release();
    }
    try {
      undo(moves);
    } catch (const std::exception& error) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& first) {
        throw std::runtime_error(std::string(first.what()) + "; putting the old files back failed too (" +
                                 error.what() + "), the next run for these files does it");
      }
    }
    remove_file(record_);
    std::rethrow_exception(failure);
  }

  published_ = true;
  std::vector<fs::path> targets;
  targets.reserve(moves.size());
  for (std::size_t i = 0; i < moves.size(); ++i) {
    // What stays (held open elsewhere, say) is removed by the next run.
    if (old[i]) old[i]->remove();
    targets.push_back(moves[i].target);
  }
  return targets;
}

}  // namespace vorlane::platform
