/*
 * Builds a throwaway copy of the example site and gives tests the means to change it, run programs
 * in it and take apart what they answer. File names are resolved against the temporary root, so
 * they work whatever the working directory is. Most tests act on the site from outside through
 * run(); load() instead reads the configuration into the test's own process, and area() and
 * class_in() look things up there. The text helpers build registrations and pick values out of
 * answers.
 */
#include "support/site.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/base/line_syntax.h"
#include "common/config/auth_area.h"
#include "common/config/read_config.h"
#include "common/config/schema.h"
#include "common/config/settings.h"

namespace pellar::test {

namespace fs = std::filesystem;

// Canonical, because the destructor compares this path with the working directory, which the
// kernel reports without symbolic links. mkdtemp then fills in the six X's in place.
directory::directory() : root_(fs::canonical(fs::temp_directory_path()) / "pellar-XXXXXX") {
  EXPECT_NE(mkdtemp(root_.data()), nullptr);
  // mkdtemp makes the directory for its owner alone; a server that runs as another user must be
  // able to enter it.
  chmod(root_.c_str(), 0755);
}

directory::~directory() {
  // The process must not be left in a directory that is about to vanish, since later tests still
  // need a working directory.
  if (current_directory().starts_with(root_)) fs::current_path("/");
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string directory::path(const std::string& name) const {
  return name.empty() ? root_ : root_ + "/" + name;
}

bool directory::has(const std::string& name) const { return fs::exists(path(name)); }
std::string directory::read(const std::string& name) const {
  return read_file(path(name)).value_or("");
}

void directory::write(const std::string& name, std::string_view text) const {
  fs::create_directories(fs::path(path(name)).parent_path());
  std::ofstream(path(name)) << text;
}

void directory::append(const std::string& name, std::string_view text) const {
  std::ofstream(path(name), std::ios::app) << text;
}

// Changes the first occurrence. A `from` that does not occur makes std::string::replace throw, so
// a test cannot go on with an unchanged file.
void directory::replace(const std::string& name, std::string_view from, std::string_view to) const {
  std::string text = read(name);
  write(name, text.replace(text.find(from), from.size(), to));
}

void directory::remove(const std::string& name) const { fs::remove_all(path(name)); }

void directory::script(const std::string& name, std::string_view body) const {
  write(name, fmt::format("#!/bin/sh\n{}\n", body));
  chmod(path(name).c_str(), 0755);
}

std::map<std::string, std::string> directory::snapshot(const std::string& name) const {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(path(name))) {
    // Names are relative to the root and not to `name`: snapshot("register_spool") yields
    // "register_spool/...".
    files[entry.path().lexically_relative(root_)] = read_file(entry.path()).value_or("");
  }
  return files;
}

// The names come out sorted, since the snapshot is a map; tests may therefore compare them in
// order.
words directory::find(const std::string& pattern) const {
  const testing::Matcher<std::string> matcher = ContainsRegex(pattern);
  words found;
  for (const auto& [name, contents] : snapshot()) {
    if (matcher.Matches(name)) found.push_back(name);
  }
  return found;
}

outcome directory::run(const words& argv, const std::string& input,
                       const words& environment) const {
  return test::run({argv, root_, input, environment});
}

void directory::enter() const { fs::current_path(root_); }

site::site() {
  fs::copy(EXAMPLE_SITE, path(), fs::copy_options::recursive);
  // libwrap cannot tell the address of a client that is no socket.
  write("hosts.deny", "");
}

// Appends and leaves earlier lines for the key in place, so a test that sets a key again relies on
// the last line counting.
void site::set(std::string_view key, std::string_view value) const {
  append("pellard.conf", format_tag_line(key, value));
}

void site::index() const {
  const outcome indexed = run({"pellar_indexer", "-i", "-s", ".txt"});
  EXPECT_EQ(indexed.status, 0) << indexed.err;
}

bool site::load() const {
  // Must come first, as the file is named relative to the site.
  enter();
  init_server_config_data();
  return read_all_config_files("pellard.conf");
}

std::string site::ask(const std::string& lines, const words& environment) const {
  const std::string out = run({"pellard", "-i"}, lines, environment).out;
  // Without a newline, find gives npos, npos + 1 wraps to 0, and the whole output is returned.
  return out.substr(out.find('\n') + 1);
}

auth_area_struct& area(std::string_view name) {
  if (auto* found = find_auth_area_by_name(name)) return *found;
  throw std::out_of_range(std::string(name));
}

const class_struct& class_in(std::string_view area_name, std::string_view name) {
  if (const auto* found = find_class_by_name(area(area_name), name)) return *found;
  throw std::out_of_range(std::string(name));
}

std::string log_of(const std::function<void()>& action) {
  // Google Test allows one capture at a time, so an action must not call log_of itself.
  testing::internal::CaptureStderr();
  action();
  return testing::internal::GetCapturedStderr();
}

words values_in(std::string_view answer, std::string_view attribute) {
  words values;
  for (const auto line : split_list(answer, '\n')) {
    const auto fields = get_tuple(line);
    const auto pair = parse_line(line);
    // A line of the form "%register ID:x" is tried first; otherwise the line is taken as a tuple
    // and matched by its second tag. Either way it gives at most one value.
    if (pair && pair->tag == fmt::format("%register {}", attribute)) {
      values.emplace_back(pair->datum);
    } else if (fields && fields->tag2 == attribute) {
      values.emplace_back(fields->data);
    }
  }
  return values;
}

std::string last_line(std::string_view answer) {
  return std::string(split_list(answer, '\n').back());
}

long count_of(std::string_view text, std::string_view part) {
  long count = 0;
  // Steps by one character, so overlapping occurrences count: "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The lines must end with a newline, since "-register off" follows them directly.
std::string registering(std::string_view action, std::string_view lines) {
  return fmt::format("-register on {} noc@example.com\n{}-register off\n", action, lines);
}

std::string contact(std::string_view email, std::string_view more) {
  return fmt::format("Class-Name:contact\nAuth-Area:example.com\nName:Pat Doe\nEmail:{}\n{}", email,
                     more);
}

std::string stored(std::string_view id, std::string_view updated) {
  return fmt::format("ID:{}\nUpdated:{}\n", id, updated);
}

words not_the_users(const directory& place, uid_t user) {
  words found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(place.path())) {
    const auto status = get_path_status(entry.path());
    // Removing an entry takes write and search permission on its directory, hence all three bits
    // there. A file of mode 0400 is reported, because 0400 & 0600 is not 0600.
    const mode_t needed = S_ISDIR(status->st_mode) ? S_IRWXU : S_IRUSR | S_IWUSR;
    if (status->st_uid != user || (status->st_mode & needed) != needed) {
      found.push_back(fmt::format("{} {} {:o}", entry.path().string(), status->st_uid,
                                  status->st_mode & 07777));
    }
  }
  return found;
}

}  // namespace pellar::test
