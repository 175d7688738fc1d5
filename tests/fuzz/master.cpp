// Everything that a master answers: the SOA, the schema and the records, separated by form feeds.
#include "common/base/line_syntax.h"
#include "common/config/auth_area.h"
#include "common/config/schema.h"
#include "common/config/soa.h"
#include "fuzz.h"
#include "server/secondary/fetch.h"

void pellar::test::fuzz(std::string_view input) {
  const fuzzed_site example;
  auto& copy = get_auth_area_list().append(
      {{}, AUTH_AREA_SECONDARY, "example.net", "copy/data", "copy/schema", "copy/soa"});
  auto answers = split_list(input, '\f', 3);
  answers.resize(3);
  const auto answering = [](std::string_view text) {
    return [text](std::string_view, std::string_view delimiter, const block_handler& handle) {
      return recv_response(input_of(text).get(), delimiter, handle);
    };
  };
  const words outside = example->find("^[^c]");

  // What a fetch has accepted, the daemon can read.
  if (create_soa_file(copy, answering(answers[0]))) require(read_soa_file(copy));
  if (create_schema_file(copy, answering(answers[1]))) require(read_schema(copy));
  if (!create_data_files(copy, answering(answers[2]), true))
    require(example->find("^copy/data/.*/.*\\.txt$").empty());
  require(example->find("^[^c]") == outside);
}
