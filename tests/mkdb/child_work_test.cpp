#include "mkdb/child_work.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
}  // namespace pellar::test
