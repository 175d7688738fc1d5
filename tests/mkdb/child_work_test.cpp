#include "mkdb/child_work.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "common/base/line_syntax.h"
#include "common/base/log.h"

#include "support/site.h"

namespace pellar::test {
namespace {

// Standard error goes to a file of the directory while the object lives.
class errors_to_file {
 public:
  explicit errors_to_file(const directory& where)
      : path_(where.path("errors")), saved_(dup(STDERR_FILENO)) {
    const unique_fd file = open_file(path_, O_WRONLY | O_CREAT | O_TRUNC);
    dup2(file.get(), STDERR_FILENO);
  }
  errors_to_file(const errors_to_file&) = delete;
  errors_to_file& operator=(const errors_to_file&) = delete;
  ~errors_to_file() { dup2(saved_.get(), STDERR_FILENO); }

  [[nodiscard]] std::string text() const { return read_file(path_).value_or(""); }

 private:
  std::string path_;
  unique_fd saved_;
};

std::string lines_of(int job, int count) {
  std::string text;
  for (int n = 0; n < count; ++n) text += fmt::format("job {} says {:06}\n", job, n);
  return text;
}

TEST(ChildWork, EachJobsMessagesComeOutInJobOrderOnceTheJobsBeforeItHaveEnded) {
  const directory scratch;
  // Far more from each job than one read of its messages takes.
  constexpr int lines_each = 20000;
  std::string expected;
  for (int job = 0; job < 3; ++job) expected += lines_of(job, lines_each);

  std::vector<int> statuses;
  std::string logged;
  {
    const errors_to_file errors(scratch);
    std::vector<child_job> jobs;
    for (int job = 0; job < 3; ++job) {
      jobs.emplace_back([&errors, &expected, job] {
        const std::string mine = lines_of(job, lines_each);
        const std::string first_line = mine.substr(0, mine.find('\n') + 1);
        if (!write_all(STDERR_FILENO, first_line)) return 2;
        // The job's first line is out while it still runs, after all that came before it.
        const std::string awaited =
            expected.substr(0, expected.find(first_line) + first_line.size());
        if (!eventually([&] { return errors.text().starts_with(awaited); })) return 1;
        return write_all(STDERR_FILENO, std::string_view(mine).substr(first_line.size())) ? 0 : 2;
      });
    }
    statuses = run_in_children(jobs);
    logged = errors.text();
  }
  EXPECT_THAT(statuses, ElementsAre(0, 0, 0));
  EXPECT_TRUE(logged == expected) << logged.size() << " bytes against " << expected.size();
}

// A disk that fills up under a job's file, here by a limit on the size of the files that the job
// writes; standard error is a pipe, which no such limit concerns.
TEST(ChildWork, AJobsMessagesThatItsFileCannotHoldComeOutAtOnce) {
  constexpr int lines_each = 600;
  std::array<int, 2> ends{};
  ASSERT_EQ(pipe(ends.data()), 0);
  const unique_fd read_end(ends[0]);
  std::vector<int> statuses;
  {
    const unique_fd saved(dup(STDERR_FILENO));
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    std::vector<child_job> jobs(3, [] { return 0; });
    // A job after it, whose line follows what the file held.
    jobs[2] = [] {
      pellard_log(L_LOG_ERR, MKDB, "job 2 says 000000");
      return 0;
    };
    jobs[1] = [] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = 4096;
      setrlimit(RLIMIT_FSIZE, &limit);
      for (int n = 0; n < lines_each; ++n) pellard_log(L_LOG_ERR, MKDB, "job 1 says {:06}", n);
      return 0;
    };
    statuses = run_in_children(jobs);
    dup2(saved.get(), STDERR_FILENO);
  }
  std::string logged;
  std::array<char, 4096> block{};
  for (ssize_t count = 0; (count = read(read_end.get(), block.data(), block.size())) > 0;) {
    logged.append(block.data(), static_cast<std::size_t>(count));
  }
  EXPECT_THAT(statuses, ElementsAre(0, 0, 0));
  ASSERT_GT(logged.size(), 4096U);
  // Each line once and whole, though what the file held of the line that met its end may be
  // there too.
  std::map<std::string, int> counts;
  for (const auto line : split_list(logged, '\n')) ++counts[std::string(line)];
  for (int n = 0; n < lines_each; ++n) {
    ASSERT_EQ(counts[fmt::format("error: job 1 says {:06}", n)], 1) << n;
  }
  EXPECT_EQ(counts["error: job 2 says 000000"], 1);
}

}  // namespace
}  // namespace pellar::test
