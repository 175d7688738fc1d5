// What the fuzzers share. Each defines fuzz(), and aborts when a promise is broken.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "common/config/main_config.h"
#include "support/site.h"

namespace pellar::test {

void fuzz(std::string_view input);

inline void require(bool condition) {
  if (!condition) std::abort();
}

// An indexed example site, loaded, that is the working directory for the length of one input.
class fuzzed_site {
 public:
  fuzzed_site() { require(prepared().load()); }
  ~fuzzed_site() {
    for (const auto& [name, text] : prepared().snapshot()) {
      if (!original().contains(name)) prepared().remove(name);
    }
    for (const auto& [name, text] : original()) {
      if (!text.empty() && prepared().read(name) != text) prepared().write(name, text);
    }
    require(chdir(origin_.c_str()) == 0);
  }

  const site* operator->() const { return &prepared(); }

 private:
  static const site& prepared() {
    static const site example;
    return example;
  }
  static const std::map<std::string, std::string>& original() {
    static const auto files = [] {
      prepared().write("pellard.x.dir", "# none\n");
      prepared().set("verbosity", "-1");
      prepared().set("query-allow-substr", "yes");
      prepared().index();
      return prepared().snapshot();
    }();
    return files;
  }

  std::string origin_ = (original(), current_directory());
};

// A descriptor from which the text can be read.
inline unique_fd input_of(std::string_view text) {
  unique_fd fd(memfd_create("input", 0));
  require(write_all(fd.get(), text) && lseek(fd.get(), 0, SEEK_SET) == 0);
  return fd;
}

// Takes the first line off the input, where it names what the rest is for.
inline std::string take_line(std::string_view& input) {
  const std::string line(input.substr(0, input.find('\n')));
  input.remove_prefix(std::min(input.size(), line.size() + 1));
  return line;
}

}  // namespace pellar::test

// NOLINTNEXTLINE(misc-definitions-in-headers): each fuzzer is one source file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pellar::test::fuzz({reinterpret_cast<const char*>(data), size});
  return 0;
}
