// The hourly refresh of secondary areas, with the test as the daemon and in charge of the clock.
#include <sys/wait.h>

#include <csignal>

#include "common/config/settings.h"
#include "mkdb/search.h"
#include "server/secondary/fetch.h"
#include "server/secondary/secondary_areas.h"
#include "support/network.h"

namespace pellar::test {
namespace {

// The tests' times rest on these intervals: after a success at 8000 the area is due again at 15200
// (refresh 7200), after a failure at 8060 (retry 60).
std::string soa_answer(std::string_view serial, std::string_view primary = "a.example.com:4321") {
  return fmt::format(
      "%soa ttl:1\n%soa serial:{}\n%soa refresh:7200\n%soa increment:1\n%soa retry:60\n"
      "%soa hostmaster:none\n%soa primary:{}\n%soa\n%ok\n",
      serial, primary);
}

// Plays the daemon for two secondary areas, each with its own scripted master on a local port. A
// pass starts fetches in child processes; the fixture reaps them and hands each exit status to the
// areas, which is how a state leaves STATUS_WAIT. Tests change a master's answers, run a pass at a
// chosen time and compare the requests that came in.
struct Refresh : testing::Test {
  site copy;
  scripted_master master;
  scripted_master other_master;
  // Declared last, so it is destroyed before the masters and the site.
  secondary_areas areas{[this] { reap(); }, [] {}};

  void SetUp() override {
    catch_signal(SIGCHLD);
    copy.write("pellard.auth_area", "");
    add_area("example.org", other_master);
    add_area("example.net", master);
    // This area stands first in the configuration, so its failures would show if they kept the
    // next one from its transfer.
    other_master.answer("-soa", soa_answer("1", "none"));
    master.answer("-soa", soa_answer("1"));
    master.answer("-schema", "%schema host:attribute:Name\n%schema\n%ok\n");
    master.answer("-xfer", "%xfer host:ID:H1\n%xfer\n%ok\n");
    ASSERT_TRUE(copy.load());
    set_verbosity(L_LOG_CRIT);
    areas.init_slave_auth_areas();
    // Each test therefore starts with three requests already made to the master of example.net.
    finish_transfer();
  }

  void add_area(std::string_view name, const scripted_master& from) const {
    copy.append(
        "pellard.auth_area",
        fmt::format("type: secondary\nname: {0}\ndata-dir: {0}/data\nschema-file: {0}/schema\n"
                    "soa-file: {0}/soa\nmaster: 127.0.0.1 {1}\n---\n",
                    name, from.port()));
  }

  void reap() {
    int status = 0;
    // One call may find several ended children, those of example.org too. WNOHANG ends the loop
    // with 0 while others still run and with -1 when there are none.
    for (pid_t pid = 0; (pid = waitpid(-1, &status, WNOHANG)) > 0;) areas.child_ended(pid, status);
  }

  [[nodiscard]] const slave_state_struct& state() const {
    return *areas.get_slave_state("example.net");
  }

  void finish_transfer() {
    // The state changes only through reaping, so each try reaps before it looks. Only example.net
    // is waited for.
    EXPECT_TRUE(eventually([&] { return reap(), state().status != STATUS_WAIT; }));
  }

  // The first words of the requests that a pass at that time makes.
  std::string pass_at(long now) {
    // Requests pile up over the whole test; those beyond this count belong to this pass. The words
    // are joined without a separator, as in "-soa-xfer", and an area that was not due gives an
    // empty string.
    const std::size_t before = master.requests().size();
    areas.update_slave_auth_areas(now);
    finish_transfer();
    const words requests = master.requests();
    std::string made;
    for (const auto& request : std::span(requests).subspan(before))
      made += request.substr(0, request.find(' '));
    return made;
  }

  // As a fetch does, in a child: it talks to the master over its standard input and output.
  static bool put_masters_schema_in_place() {
    const pid_t child = fork();
    if (child == 0) {
      const auth_area_struct& net = area("example.net");
      // The fork keeps the new schema out of this process's memory, and _exit leaves without
      // running the test program's exit handlers or flushing its copied output buffers.
      _exit(create_schema_file(net, std::bind_front(fetch_from, net.master.front())) ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && status == 0;
  }

  // The IDs of the records that a query finds in the copy.
  static words ids_found(const std::string& query) {
    // A new cache for each query, so that nothing kept from an earlier one stands in for what a
    // transfer wrote.
    file_cache files;
    files.begin_request();
    words ids;
    for (const auto& record : search(parse_query(query).value(), files).records)
      ids.emplace_back(value_of(record, "ID"));
    return ids;
  }
};

TEST_F(Refresh, TransfersOnlyWhenTheAreaIsDueAndItsSerialHasGrown) {
  EXPECT_THAT(master.requests(), ElementsAre("-soa example.net\r\n", "-schema example.net\r\n",
                                             "-xfer example.net\r\n"));
  EXPECT_EQ(pass_at(3600), "");
  EXPECT_EQ(pass_at(8000), "-soa");
  master.answer("-soa", soa_answer("2"));
  // The serial has grown, but the check at 8000 put the next one off to 15200, so the master is
  // not even asked.
  EXPECT_EQ(pass_at(12000), "");
  EXPECT_EQ(pass_at(16000), "-soa-xfer");
  EXPECT_EQ(state().status, STATUS_OK);

  // The area beside it, whose SOA is unusable, has failed alone each time.
  EXPECT_EQ(areas.get_slave_state("example.org")->status, STATUS_ERROR);
  // One at the start and one in each of the four passes.
  EXPECT_THAT(other_master.requests(), SizeIs(5));
  EXPECT_TRUE(areas.next_pass());
}

TEST_F(Refresh, AFailureIsTriedAgainAfterTheRetryInterval) {
  master.answer("-soa", "%error 501 Service Not Available\n");
  EXPECT_EQ(pass_at(8000), "-soa");
  // The time of the next try: 8000 plus the retry interval of 60.
  EXPECT_EQ(area("example.net").xfer_time, 8060);

  master.answer("-soa", soa_answer("2"));
  // Without the closing lines the transfer is incomplete and fails. The copy keeps serial 1, so
  // the retry at 8120 finds 2 still greater and transfers again.
  master.answer("-xfer", "%xfer host:ID:H2\n");
  EXPECT_EQ(pass_at(8060), "-soa-xfer");
  master.answer("-xfer", "%xfer host:ID:H2\n%xfer\n%ok\n");
  EXPECT_EQ(pass_at(8120), "-soa-xfer");
  EXPECT_EQ(pass_at(16000), "-soa");
}

TEST_F(Refresh, ARunningTransferIsLeftAloneAndOneThatIsKilledHasFailed) {
  master.answer("-soa", soa_answer("2"));
  master.answer("-xfer", "%xfer host:ID:H2\n%xfer\n<stall>");
  // Not pass_at(), which would wait for this stalled transfer to end.
  areas.update_slave_auth_areas(8000);
  // Three requests from the start, then -soa and -xfer: the child is now in the middle of its
  // transfer.
  ASSERT_TRUE(eventually([&] { return master.requests().size() == 5; }));
  EXPECT_TRUE(copy.has(".example.net.lock"));
  areas.update_slave_auth_areas(16000);
  EXPECT_THAT(master.requests(), SizeIs(5));

  kill(state().pid, SIGKILL);
  finish_transfer();
  EXPECT_EQ(state().status, STATUS_ERROR);
  // Its lock is left, but nothing holds it any more.
  EXPECT_TRUE(copy.has(".example.net.lock"));
  master.answer("-xfer", "%xfer host:ID:H2\n%xfer\n%ok\n");
  EXPECT_EQ(pass_at(20000), "-soa-xfer");
  EXPECT_EQ(state().status, STATUS_OK);
  EXPECT_FALSE(copy.has(".example.net.lock"));
}

TEST_F(Refresh, ANewSchemaComesWithTheTransferThatRetriesAFailedOne) {
  master.answer("-schema", "%schema host:attribute:Alias\n%schema\n%ok\n");
  master.answer("-xfer", "%xfer host:ID:H1\n%xfer\n");
  // Starts the areas again over an existing copy, which asks for the schema anew.
  areas.init_slave_auth_areas();
  finish_transfer();
  EXPECT_EQ(state().status, STATUS_ERROR);
  EXPECT_THAT(copy.read("example.net/attribute_defs/host.tmpl"), Not(HasSubstr("Alias")));

  master.answer("-xfer", "%xfer host:ID:H1\n%xfer host:Alias:one\n%xfer\n%ok\n");
  // The serial is still 1, so it is the failed start that calls for the transfer, and the schema
  // is asked for again because the failed try did not put it in place.
  EXPECT_EQ(pass_at(60), "-soa-schema-xfer");
  EXPECT_EQ(state().status, STATUS_OK);
  EXPECT_THAT(copy.read("example.net/attribute_defs/host.tmpl"), HasSubstr("attribute: Alias\n"));
  EXPECT_EQ(pass_at(7300), "-soa");
}

TEST_F(Refresh, ATransferIndexesItsRecordsForTheSchemaInPlace) {
  master.answer("-schema",
                "%schema host:attribute:Alias\n%schema host:indexed:ON\n%schema\n"
                "%schema host:attribute:Name\n%schema host:indexed:ON\n%schema\n%ok\n");
  // Fails the first try, so that the next pass fetches schema and records again.
  master.answer("-xfer", "%xfer host:ID:H1\n%xfer\n");
  areas.init_slave_auth_areas();
  finish_transfer();
  // What a transfer leaves that is killed once it has put the new schema in place, and before its
  // records are: the daemon still holds the old one.
  ASSERT_TRUE(put_masters_schema_in_place());

  master.answer("-xfer",
                "%xfer host:ID:H1\n%xfer host:Alias:one\n%xfer host:Name:alpha\n%xfer\n%ok\n");
  // The schema fetched now is already on disk, while this process still holds the one without
  // Alias. Both queries below find the record only if the indexes follow the schema on disk.
  EXPECT_EQ(pass_at(60), "-soa-schema-xfer");
  EXPECT_THAT(ids_found("Name=alpha"), ElementsAre("H1"));
  EXPECT_THAT(ids_found("Alias=one"), ElementsAre("H1"));
}

}  // namespace
}  // namespace pellar::test
