#include "app/SingleInstance.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace zelvio;

namespace {

// A name no other test run uses at the same time.
std::string UniqueName(const char* Tag) {
  return TSingleInstance::EndpointName(std::string("/opt/zelvio/zelvio-test-") + Tag + "-" +
                                       std::to_string(getpid()));
}

TEST(SingleInstance, EndpointIsNamedAfterTheExecutablesFileName) {
  EXPECT_EQ(TSingleInstance::EndpointName("/usr/lib/zelvio/zelvio"), "tuniqueinstance_zelvio");
  EXPECT_EQ(TSingleInstance::EndpointName("bin/zelvio.exe"), "tuniqueinstance_zelvio.exe");
}

TEST(SingleInstance, TheSecondClaimFailsUntilTheFirstEnds) {
  const std::string Name = UniqueName("second");
  {
    TSingleInstance First(Name);
    ASSERT_TRUE(First.Claim());
    EXPECT_EQ(First.HeldName(), Name);
    TSingleInstance Second(Name);
    EXPECT_FALSE(Second.Claim());
    EXPECT_EQ(Second.HeldName(), "");
  }
  TSingleInstance Later(Name);
  EXPECT_TRUE(Later.Claim());
}

TEST(SingleInstance, AnotherUsersInstanceDoesNotCount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const passwd* Nobody = getpwnam("nobody");
  ASSERT_NE(Nobody, nullptr);
  const std::string Name = UniqueName("other");
  int Ready[2];
  ASSERT_EQ(pipe(Ready), 0);
  const pid_t Child = fork();
  if (Child == 0) {
    // Another user's instance holds the plain name.
    if (setgid(Nobody->pw_gid) != 0 || setuid(Nobody->pw_uid) != 0) _exit(2);
    TSingleInstance Other(Name);
    if (!Other.Claim()) _exit(3);
    (void)!write(Ready[1], "x", 1);
    sleep(30);
    _exit(0);
  }
  close(Ready[1]);
  char C;
  ASSERT_EQ(read(Ready[0], &C, 1), 1);
  close(Ready[0]);

  TSingleInstance Mine(Name);
  EXPECT_TRUE(Mine.Claim());
  EXPECT_EQ(Mine.HeldName(), Name + "." + std::to_string(geteuid()));
  // A second instance of this user still finds the first.
  TSingleInstance Again(Name);
  EXPECT_FALSE(Again.Claim());

  kill(Child, SIGKILL);
  waitpid(Child, nullptr, 0);
  // The other user is gone: the plain name is free, but this user's
  // instance still runs under its own name and counts.
  TSingleInstance Third(Name);
  EXPECT_FALSE(Third.Claim());
}

TEST(SingleInstance, ServedEndpointAnswersManyCallers) {
  const std::string Name = UniqueName("serve");
  GMainContext* Context = g_main_context_new();
  TSingleInstance First(Name);
  ASSERT_TRUE(First.Claim());
  First.Serve(Context);
  // More callers than the backlog holds: each is accepted and closed.
  for (int I = 0; I < 40; ++I) {
    TSingleInstance Caller(Name);
    EXPECT_FALSE(Caller.Claim());
    while (g_main_context_iteration(Context, FALSE)) {
    }
  }
  g_main_context_unref(Context);
}

}  // namespace
