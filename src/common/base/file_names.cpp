/*
 * Builds the names of working files and recognises them again, with the same constants on both
 * sides, so a change to a suffix or a length reaches maker and recogniser together. The
 * recognisers judge by the text alone and never look at the disk. Those that give back a file name
 * return a view into their argument, which is good only while the caller's text lives.
 */
#include "common/base/file_names.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/base/new_file.h"
#include "common/base/text.h"
#include "common/base/timestamps.h"

namespace pellar {
namespace {

constexpr std::size_t unique_length = 6;
constexpr std::string_view data_suffix = ".txt";
constexpr std::string_view note_suffix = ".replaces";
constexpr std::string_view build_mark = "-tmp.";
constexpr std::string_view index_suffix = ".ndx";
constexpr std::string_view lock_suffix = ".lock";

bool is_number(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_digit);
}

// The kinds that a build or index name may carry; files of a kind not listed here are not
// recognised by build_file_of or is_index_file_name.
bool ends_with_kind(std::string_view text) {
  return text.ends_with("-exact") || text.ends_with("-soundex") || text.ends_with("-cidr");
}

// The length of "<17-digit timestamp>.<unique part>" at the start of the name, or 0.
std::size_t stamped_length(std::string_view name) {
  // 17 + 1 + 6 = 24 characters. Text after them is left to the caller: a spool name must end
  // there, a data file name must go on with exactly ".txt".
  const std::size_t length = timestamp_length + 1 + unique_length;
  return name.size() >= length && is_timestamp(name.substr(0, timestamp_length)) &&
                 name[timestamp_length] == '.' &&
                 is_unique_part(name.substr(timestamp_length + 1, unique_length))
             ? length
             : 0;
}

}  // namespace

std::string stamped_name_start(std::string_view directory, std::string_view before) {
  return fmt::format("{}/{}{}.", directory, before, make_timestamp());
}

bool is_spool_file_name(std::string_view name) {
  const std::size_t length = stamped_length(name);
  return length != 0 && length == name.size();
}

std::string data_file_name(std::string_view stamp, std::string_view unique) {
  return fmt::format("{}.{}{}", stamp, unique, data_suffix);
}

bool is_data_file_name(std::string_view name) {
  const std::size_t length = stamped_length(name);
  return length != 0 && name.substr(length) == data_suffix;
}

std::string replacement_note_name(std::string_view data_file) {
  return fmt::format("{}{}", data_file, note_suffix);
}

std::optional<std::string_view> data_file_of_note(std::string_view name) {
  if (!name.ends_with(note_suffix)) return std::nullopt;
  // What is left must itself be a data file name, so a note's suffix on some other file does not
  // count.
  name.remove_suffix(note_suffix.size());
  return is_data_file_name(name) ? std::optional(name) : std::nullopt;
}

std::string staged_name_start(std::string_view path) { return fmt::format("{}.new.", path); }

bool is_staged_name(std::string_view name, std::string_view file) {
  // The two must be given in the same form, both with their directory or both without, as the
  // start is compared as text.
  const std::string start = staged_name_start(file);
  if (!name.starts_with(start)) return false;
  name.remove_prefix(start.size());
  // Taken off before the unique part is checked, since that must be all that remains.
  if (name.ends_with(".old")) name.remove_suffix(4);
  return is_unique_part(name);
}

std::string build_file_name(std::string_view prefix, std::string_view kind,
                            std::string_view unique) {
  return fmt::format("{}-{}{}{}{}", prefix, kind, build_mark, unique, index_suffix);
}

std::optional<std::string_view> build_file_of(std::string_view name) {
  // The mark must follow a kind directly: in "a-exact-tmp.<unique>.ndx.x" the text before it ends
  // with "-exact".
  const std::size_t at = name.find(build_mark);
  if (at == std::string_view::npos || !ends_with_kind(name.substr(0, at))) return std::nullopt;
  const std::size_t unique_at = at + build_mark.size();
  const std::size_t end = unique_at + unique_length + index_suffix.size();
  if (name.size() < end || !is_unique_part(name.substr(unique_at, unique_length)) ||
      name.substr(unique_at + unique_length, index_suffix.size()) != index_suffix) {
    return std::nullopt;
  }
  // Cut after ".ndx", so the sorted file and the files named after it all give the same name, by
  // which they can be grouped.
  return name.substr(0, end);
}

std::string index_file_pattern(std::string_view prefix, std::string_view kind) {
  return fmt::format("{}-{}-%d{}", prefix, kind, index_suffix);
}

bool is_index_file_name(std::string_view name) {
  if (!name.ends_with(index_suffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - index_suffix.size());
  // For "a-cidr-12.ndx" the last dash parts "12" from "a-cidr". A build temporary fails here,
  // because what follows its last dash is not a number.
  const std::size_t dash = stem.rfind('-');
  return dash != std::string_view::npos && is_number(stem.substr(dash + 1)) &&
         ends_with_kind(stem.substr(0, dash));
}

std::string lock_file_name(std::string_view file) {
  return fmt::format(".{}{}", file, lock_suffix);
}

std::string taker_file_name(std::string_view file, pid_t taker) {
  return fmt::format(".{}.{}{}", file, taker, lock_suffix);
}

std::optional<std::string_view> locked_file_of(std::string_view name) {
  // The size test asks for at least one character between the dot and ".lock"; without it the two
  // could overlap in ".lock" and the length below would wrap round.
  if (name.size() <= 1 + lock_suffix.size() || !name.starts_with('.') ||
      !name.ends_with(lock_suffix)) {
    return std::nullopt;
  }
  return name.substr(1, name.size() - 1 - lock_suffix.size());
}

std::optional<pid_t> taker_in_name(std::string_view name) {
  const auto file = locked_file_of(name);
  if (!file) return std::nullopt;
  const std::size_t dot = file->rfind('.');
  // For ".a.txt.123.lock" the text is "a.txt.123" and the last dot leads to 123. A dot at the very
  // start would leave no file name before it.
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  pid_t taker = 0;
  const auto [end, error] = std::from_chars(file->data() + dot + 1, file->end(), taker);
  // The digits must run to the end, so "12a" is no process id; from_chars also reads a minus sign,
  // hence the test of the value.
  if (error != std::errc() || end != file->end() || taker <= 0) return std::nullopt;
  return taker;
}

}  // namespace pellar
