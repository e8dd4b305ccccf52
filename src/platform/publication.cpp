// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/publication.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "file_moves.h"
#include "platform/file_access.h"

namespace vorlane::platform {
namespace fs = std::filesystem;

namespace {

// The record's first line; a record that does not begin with it was not written by us.
// Format 2 names every file by its bare name in the record's directory.
constexpr std::string_view RECORD_HEADER = "vorlane publication 2";
// Format 1 named files as its run's working directory saw them, which a later run cannot
// know: such a record is refused rather than guessed at.
constexpr std::string_view FORMAT_1_HEADER = "vorlane publication 1";

// Three bare names a line, a few hundred bytes; a record larger than this is none of ours,
// whatever the number of pages.
constexpr std::uint64_t MAX_RECORD_BYTES = 8 * 1024 * 1024;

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

// True when `name` is one name in a directory: no separator, no drive, not "." or "..".
bool is_bare_name(const fs::path& name) {
  return !name.empty() && name == name.filename() && !name.has_root_path() && name != "." && name != "..";
}

// One of the set's hidden names, as random_name makes them: the prefix and 16 hexadecimal
// digits.
bool is_hidden_name(const fs::path& name, const std::string& hidden_prefix) {
  if (!is_bare_name(name)) return false;
  const std::string bytes = bytes_of_path(name);
  if (bytes.size() != hidden_prefix.size() + 16 || !bytes.starts_with(hidden_prefix)) return false;
  for (std::size_t i = hidden_prefix.size(); i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The same directory, however the two are spelt.
bool same_directory(const fs::path& one, const fs::path& other) {
  if (one.lexically_normal() == other.lexically_normal()) return true;
  std::error_code error;
  return fs::equivalent(one, other, error);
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

// A name as the record shows it in a failure: its bytes, with what is no printable ASCII as
// \xNN.
std::string shown(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text = "\"";
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      text.push_back(c);
    } else {
      text += "\\x";
      text.push_back(digits[byte >> 4]);
      text.push_back(digits[byte & 15]);
    }
  }
  return text + "\"";
}

// The moves the record lists, each name checked before any is used: targets must be the set's
// own, in order, and the other names hidden names of the set, all in `directory`.
std::vector<Move> read_record(const fs::path& record, const fs::path& directory, const std::string& hidden_prefix,
                              const Publication::TargetNames& targets) {
  ReadRules rules;
  rules.max_bytes = MAX_RECORD_BYTES;
  rules.follow_links = false;
  rules.owned_by_user = true;
  std::string text;
  try {
    text = read_whole_file(record, rules);
  } catch (const FileAccessError& error) {
    throw std::runtime_error(error.reason());
  }
  std::vector<Move> moves;
  std::size_t at = 0;
  bool header = true;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) throw std::runtime_error("its last line is cut short");
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (header) {
      if (line == FORMAT_1_HEADER) {
        throw std::runtime_error(
            "it was written by an earlier version, which named the files as that run's working directory saw them; "
            "check the files beside it and remove it");
      }
      if (line != RECORD_HEADER) throw std::runtime_error("it is no record of a publication");
      header = false;
      continue;
    }
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos) throw std::runtime_error("a line has fewer than three names");
    const std::string_view target_text = line.substr(0, first);
    const std::string_view staged_text = line.substr(first + 1, second - first - 1);
    const std::string_view aside_text = line.substr(second + 1);
    const fs::path target = unescaped(target_text), staged = unescaped(staged_text), aside = unescaped(aside_text);
    const std::size_t index = moves.size();
    const fs::path expected = targets(index);
    if (expected.empty()) {
      throw std::runtime_error("it lists more files than the set has (" + shown(target_text) + " among them)");
    }
    if (!is_bare_name(target) || target != expected.filename()) {
      throw std::runtime_error("it names " + shown(target_text) + " as file " + std::to_string(index + 1) +
                               " of the set, which is " + shown(bytes_of_path(expected.filename())));
    }
    if (!is_hidden_name(staged, hidden_prefix)) {
      throw std::runtime_error("it names " + shown(staged_text) + ", which is no hidden file of the set");
    }
    if (!aside.empty() && !is_hidden_name(aside, hidden_prefix)) {
      throw std::runtime_error("it names " + shown(aside_text) + ", which is no hidden file of the set");
    }
    moves.push_back({directory / target, directory / staged, aside.empty() ? fs::path() : directory / aside});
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
    text += escaped(move.target.filename()) + '\t' + escaped(move.staged.filename()) + '\t' +
            escaped(move.aside.filename()) + '\n';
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
  // Listed by the directory's long form, which no registry switch limits to 260 characters.
  for (fs::directory_iterator entry(system_file_name(directory), error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path name = entry->path().filename();
    if (name.native().size() > wanted.size() && name.native().starts_with(wanted)) remove_file(entry->path());
  }
}

}  // namespace

Publication::Publication(fs::path record, std::string hidden_prefix, TargetNames targets)
    : record_(std::move(record)), directory_(directory_of(record_)), hidden_prefix_(std::move(hidden_prefix)) {
  if (name_taken(record_)) {
    try {
      undo(read_record(record_, directory_, hidden_prefix_, targets));
    } catch (const std::exception& error) {
      throw std::runtime_error("cannot put back the files that an interrupted run listed in " +
                               utf8_of(record_) + ": " + error.what());
    }
    if (!remove_file(record_)) throw std::runtime_error("cannot remove " + utf8_of(record_));
  }
  remove_hidden_files(directory_, hidden_prefix_);
}

Publication::~Publication() {
  if (published_) return;
  for (const Staged& staged : staged_) {
    if (!staged.file.empty()) remove_file(staged.file);
  }
}

// The record names files by their names in its own directory: a target elsewhere could not be
// put back.
PendingFile Publication::create(const fs::path& target) const {
  if (!same_directory(directory_of(target), directory_)) {
    throw std::runtime_error("cannot write " + utf8_of(target) + ": the files of one set go into one directory, " +
                             utf8_of(directory_));
  }
  return PendingFile(target, hidden_prefix_);
}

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
