// A site in a temporary directory, and ways to look at it.
#pragma once

#include <gmock/gmock.h>

#include <map>
#include <string>

#include "common/config/model.h"
#include "support/process.h"

namespace pellar::test {

using testing::AllOf;
using testing::Contains;
using testing::ContainsRegex;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;
using testing::SizeIs;
using testing::StartsWith;
using testing::UnorderedElementsAre;

inline const std::string contacts = "example.com/data/contact";
inline const std::string net_area = "net-198.051.100.000-24";
inline const std::string networks = net_area + "/data/network";

// Names are taken from the directory, which is removed with the object.
class directory {
 public:
  directory();
  directory(const directory&) = delete;
  directory& operator=(const directory&) = delete;
  ~directory();

  [[nodiscard]] std::string path(const std::string& name = {}) const;
  [[nodiscard]] bool has(const std::string& name) const;
  [[nodiscard]] std::string read(const std::string& name) const;
  void write(const std::string& name, std::string_view text) const;
  void append(const std::string& name, std::string_view text) const;
  void replace(const std::string& name, std::string_view from, std::string_view to) const;
  void remove(const std::string& name) const;
  void script(const std::string& name, std::string_view body) const;

  // Every file, with its contents, and every directory below `name`.
  [[nodiscard]] std::map<std::string, std::string> snapshot(const std::string& name = {}) const;
  // The paths of those that match an extended regular expression somewhere.
  [[nodiscard]] words find(const std::string& pattern) const;

  // Runs a program here.
  outcome run(const words& argv, const std::string& input = {},
              const words& environment = {}) const;

  // Makes it the working directory until the object goes.
  void enter() const;

 private:
  std::string root_;
};

// A copy of examples/site.
class site : public directory {
 public:
  site();

  void set(std::string_view key, std::string_view value) const;
  // Builds every class's index afresh.
  void index() const;
  // Reads the configuration into this process and enters the site.
  [[nodiscard]] bool load() const;
  // What `pellard -i` answers to the lines, without its banner.
  std::string ask(const std::string& lines, const words& environment = {}) const;
};

// What below the directory its user could not read, write or remove, with the owner and mode of
// each: what that user does not own, or may not read and write (and enter, for a directory).
words not_the_users(const directory& place, uid_t user);

// From the loaded configuration.
auth_area_struct& area(std::string_view name);
const class_struct& class_in(std::string_view area_name, std::string_view name);

// What the action writes to standard error, where the log goes until it is set up.
std::string log_of(const std::function<void()>& action);

// The values of one attribute in an answer to a query, a transfer or a registration.
words values_in(std::string_view answer, std::string_view attribute);
inline words ids_in(std::string_view answer) { return values_in(answer, "ID"); }
std::string last_line(std::string_view answer);
// How often the part occurs in the text.
long count_of(std::string_view text, std::string_view part);

// The lines of a whole registration, and of the records that it takes.
std::string registering(std::string_view action, std::string_view lines);
std::string contact(std::string_view email, std::string_view more = {});
std::string stored(std::string_view id, std::string_view updated = "20260101000000000");

}  // namespace pellar::test
