// The three fetches of a secondary area. Each runs in a process of its own and succeeds only when
// the master's whole answer is on disk; otherwise it logs why and leaves the earlier files alone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/secondary/master_client.h"

namespace pellar {

// Gets the answer to a request, as fetch_from does from a master.
using master_source = std::function<bool(std::string_view request, std::string_view delimiter,
                                         const block_handler& handle)>;

// Writes the area's SOA file.
[[nodiscard]] bool create_soa_file(const auth_area_struct& aa, const master_source& master);

// A master's schema for an area: its schema file and an attribute definition file for each class.
// It is gathered whole before anything is written.
class fetched_schema {
 public:
  [[nodiscard]] static std::optional<fetched_schema> fetch(const auth_area_struct& aa,
                                                           const master_source& master);

  // Whether the files in place say the same already.
  [[nodiscard]] bool is_installed() const;
  // Gives the area this schema, read from copies that go away again, and leaves the files in place
  // alone.
  [[nodiscard]] bool load_into(auth_area_struct& aa) const;
  // Puts the files in place, each replaced in one step.
  [[nodiscard]] bool install();
  // Puts back what install() replaced.
  void restore() const;

 private:
  struct class_copy {
    std::string name;
    std::string attributes;
  };

  explicit fetched_schema(const auth_area_struct& aa);
  bool add_block(const response_block& block);
  class_copy& class_named(std::string_view name);
  [[nodiscard]] std::string attribute_path(const class_copy& klass) const;
  [[nodiscard]] std::string schema_text(
      const std::function<std::string(const class_copy&)>& attribute_file) const;
  // Each path with its contents, the schema file last.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> files() const;
  static bool report(std::string_view kind, const std::string& path);

  const auth_area_struct* aa_;
  std::string attribute_dir_;
  std::vector<class_copy> classes_;
  std::size_t size_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> replaced_;
};

// Writes the area's schema file and an attribute definition file for each class.
[[nodiscard]] bool create_schema_file(const auth_area_struct& aa, const master_source& master);

// Transfers the records into new files, indexes them, and has each class's list change over to
// them in one step. An `initial` transfer waits for one that is still running, and then removes a
// lock that was left behind; any other gives up when the area is locked. `with_schema` asks the
// master for the schema first: a schema unlike the one in place is used for the records and put in
// place with them, or not at all.
[[nodiscard]] bool create_data_files(auth_area_struct& aa, const master_source& master,
                                     bool initial, bool with_schema = false);

// The path whose dot lock a transfer holds.
std::string get_area_lock_path(const auth_area_struct& aa);

}  // namespace pellar
