// Two real processes and one office: the kernel lock is what keeps them apart.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "office/office.hpp"
#include "test_util.hpp"

// POSIX leaves this declaration to the program. The child is started with this process's
// environment.
extern char** environ;

namespace vardel {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A running office_lock_holder with a pipe on its standard input and output.
class Holder {
 public:
  explicit Holder(const fs::path& office) {
    int in[2], out[2];
    // Both pipes are close-on-exec so that the child keeps only the two ends copied onto its
    // standard input and output; dup2 clears the flag on those copies. If the child also held the
    // writing end of its own input, its read would never see the end and finish() would wait for
    // ever.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string exe = VARDEL_LOCK_HOLDER;
    std::string dir = office.string();
    std::string name = "Held";
    // posix_spawn takes writable strings, so the arguments point into local strings that live
    // until the call returns.
    char* argv[] = {exe.data(), dir.data(), name.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  ~Holder() {
    finish();
    if (stdout_) std::fclose(stdout_);
  }

  // The first line the holder printed ("locked <pid>" once it holds the office).
  std::string first_line() {
    char buf[512] = {};
    if (!std::fgets(buf, sizeof buf, stdout_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  pid_t pid() const { return pid_; }

  // Closes its input, so it ends normally, and waits for it.
  void finish() {
    // The closed pipe makes the holder's read return 0, which ends its loop. Setting -1 lets the
    // destructor call this again after a test already has.
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    reap();
  }
  void kill_hard() {
    // SIGKILL cannot be caught, so none of the holder's own clean-up runs and only the kernel can
    // let go of the lock.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  void reap() {
    // Once waitpid returns, the child's descriptors are closed and its lock is gone, so a test may
    // open the office at once. The -1 prevents a second wait, or a signal to a process that got
    // the same number later.
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::FILE* stdout_ = nullptr;
};

TEST(LockBetweenProcesses, SecondOpenFailsNamingTheHolderAndSucceedsAfterItEnds) {
  TempDir dir;
  Holder holder(dir.path());
  const pid_t child = holder.pid();
  // Reading this line is also the synchronisation: the holder prints it only after its open has
  // succeeded.
  ASSERT_EQ(holder.first_line(), "locked " + std::to_string(child));

  // No name is needed, because the holder has already adopted the directory under "Held".
  auto busy = open_office(dir.path(), std::nullopt);
  ASSERT_FALSE(busy.has_value());
  ASSERT_TRUE(busy.error().is<OfficeError::Lock>());
  const std::string sentence = "This office is open in another Vardel (process " +
                               std::to_string(child) + " on " + local_host_name() + ").";
  EXPECT_EQ(format_office_error(busy.error()), sentence);
  ServerError exit = office_error_exit(busy.error(), dir.path());
  EXPECT_EQ(exit.message,
            "VARDEL_HOST_SERVICES_LOCKED " + sentence + " Stop it first, or pass --wait.");
  EXPECT_EQ(exit.exit_status, 2);

  holder.finish();
  auto mine = open_office(dir.path(), std::nullopt);
  ASSERT_TRUE(mine.has_value()) << format_office_error(mine.error());
  EXPECT_EQ(mine->lock.holder.pid, static_cast<std::uint32_t>(::getpid()));
}

TEST(LockBetweenProcesses, AKilledHolderReleasesTheOffice) {
  TempDir dir;
  Holder holder(dir.path());
  ASSERT_TRUE(holder.first_line().starts_with("locked "));
  EXPECT_FALSE(take_office_lock(dir.path()).has_value());
  holder.kill_hard();
  auto lock = take_office_lock(dir.path());
  ASSERT_TRUE(lock.has_value());
  // The dead holder's record was replaced.
  EXPECT_EQ(parse_lock_holder(testing::read_bytes(dir / "office.lock")), lock->holder);
}

TEST(LockBetweenProcesses, AChildNeverInheritsTheLock) {
  TempDir dir;
  auto mine = open_office(dir.path(), std::string("Mine"));
  ASSERT_TRUE(mine.has_value());
  Holder holder(dir.path());
  // Only the beginning is compared; the host name follows the process number.
  EXPECT_TRUE(holder.first_line().starts_with(
      "failed This office is open in another Vardel (process " + std::to_string(::getpid())));
}

}  // namespace
}  // namespace vardel
