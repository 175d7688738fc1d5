// Applying a registration to records that a rebuild has moved since they were looked up.
#include "server/registration/apply.h"
#include "mkdb/search.h"
#include "support/site.h"

namespace pellar::test {
namespace {

// Each call has a cache of its own, so it reads the files as they stand at that moment.
record_list find(std::string_view line) {
  file_cache files;
  return search(parse_query(line).value(), files).records;
}

TEST(Apply, AChangeOfARecordThatARebuildMovedFailsAndLeavesItAlone) {
  for (const bool modifies : {true, false}) {
    SCOPED_TRACE(modifies ? "mod" : "del");
    const site example;
    example.set("root-dir", example.path());
    example.index();
    ASSERT_TRUE(example.load());
    // These records are looked up before the rebuild, so they no longer tell where C2 stands when
    // the change is applied.
    const record_list current = find("ID=C2.example.com");
    ASSERT_THAT(current, SizeIs(1));

    // A record written before it in its file by hand moves it.
    example.write(contacts + "/contacts.txt", "ID:C9.example.com\nName:Zed\nEmail:z@b.c\n---\n" +
                                                  example.read(contacts + "/contacts.txt"));
    const outcome rebuilt = run({{"pellar_indexer", "-c", "../../../pellard.conf", "-i", "-A",
                                  "example.com", "-C", "contact", "contacts.txt"},
                                 example.path(contacts)});
    ASSERT_EQ(rebuilt.out, "done.\n") << rebuilt.err;
    // Read after the rebuild, so that a difference at the end can only come from the refused
    // change.
    const std::string soa = example.read("example.com/soa");

    std::optional<record_struct> changed;
    if (modifies) {
      changed = current.front();
      set_attribute_in_record(*changed, "Email", "new@b.c");
    }
    // A null record together with the current ones asks for a deletion.
    log_of([&] { EXPECT_FALSE(apply_registration(changed ? &*changed : nullptr, current)); });
    // The old address is the only one found: C2 is neither changed nor deleted, and the new
    // address finds nothing.
    EXPECT_THAT(values_in(example.ask("-holdconnect on\nID=C2*\nnew@b.c\n"), "Email"),
                ElementsAre("bob@example.com"));
    EXPECT_EQ(example.read("example.com/soa"), soa);
  }
}

}  // namespace
}  // namespace pellar::test
