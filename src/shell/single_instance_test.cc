#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "shell/testing/subprocess.h"
#include "testing/temp_dir.h"
#include "util/unique_fd.h"

namespace qelto {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempDir;

constexpr auto kWait = 30s;
const std::string kId = "io.qelto.agent.single-instance";

// Sets or removes an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("qelto-si-");
    ASSERT_TRUE(dir.ok());
    runtime_.emplace(std::move(dir).value());
  }

  // Starts a probe with XDG_RUNTIME_DIR set to this test's directory.
  std::unique_ptr<Subprocess> Probe(std::vector<std::string> args, std::string cwd = "") {
    Subprocess::Options o;
    o.argv = {QELTO_SINGLE_INSTANCE_PROBE, kId};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env["XDG_RUNTIME_DIR"] = runtime_->path();
    o.cwd = std::move(cwd);
    auto p = Subprocess::Start(std::move(o));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    return p.ok() ? std::move(p).value() : nullptr;
  }

  std::optional<TempDir> runtime_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverAndExitsZeroWhileTheFirstRuns) {
  auto first = Probe({});
  ASSERT_TRUE(first);
  auto line = first->ReadLine(kWait);
  ASSERT_TRUE(line.ok()) << first->Stderr();
  ASSERT_EQ(*line, "primary");

  auto cwd = TempDir::Create("qelto-si-cwd-");
  ASSERT_TRUE(cwd.ok());
  auto second = Probe({"--flag", "a b", "设备"}, cwd->path());
  ASSERT_TRUE(second);
  auto status = second->Wait(kWait);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(second->ReadLine(kWait).value(), "secondary");

  // The first got the arguments and the working directory, and runs on.
  auto handover = first->ReadLine(kWait);
  ASSERT_TRUE(handover.ok());
  ASSERT_EQ(handover->rfind("handover ", 0), 0u) << *handover;
  auto j = nlohmann::json::parse(handover->substr(9));
  EXPECT_EQ(j["args"], (nlohmann::json{"--flag", "a b", "设备"}));
  EXPECT_EQ(j["cwd"], cwd->path());
  EXPECT_TRUE(first->Running());

  // Files of the lock live in the runtime directory, private to the user.
  struct stat st{};
  ASSERT_EQ(stat((runtime_->path() + "/" + kId + "-" + std::to_string(getuid()) + ".sock").c_str(),
                 &st),
            0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(SingleInstanceTest, SimultaneousStartsMakeExactlyOnePrimary) {
  constexpr int kStarts = 6;
  std::vector<std::unique_ptr<Subprocess>> probes;
  for (int i = 0; i < kStarts; ++i) {
    probes.push_back(Probe({std::to_string(i)}));
    ASSERT_TRUE(probes.back());
  }
  Subprocess* primary = nullptr;
  int secondaries = 0;
  for (auto& p : probes) {
    auto line = p->ReadLine(kWait);
    ASSERT_TRUE(line.ok()) << p->Stderr();
    if (*line == "primary") {
      EXPECT_EQ(primary, nullptr) << "two primaries";
      primary = p.get();
    } else {
      EXPECT_EQ(*line, "secondary");
      EXPECT_EQ(p->Wait(kWait).value(), 0);
      ++secondaries;
    }
  }
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(secondaries, kStarts - 1);
  // Every other start reached the primary.
  std::set<std::string> handed;
  for (int i = 0; i < kStarts - 1; ++i) {
    auto line = primary->ReadLine(kWait);
    ASSERT_TRUE(line.ok());
    handed.insert(nlohmann::json::parse(line->substr(9))["args"][0].get<std::string>());
  }
  EXPECT_EQ(handed.size(), static_cast<size_t>(kStarts - 1));
  EXPECT_TRUE(primary->Running());
}

// Same-user clients that connect to the hand-over socket and say nothing,
// more of them than the primary serves at once: a real second start still
// hands over and ends with 0, and the primary goes on serving.
TEST_F(SingleInstanceTest, SilentClientsDoNotBlockASecondStart) {
  auto first = Probe({});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->ReadLine(kWait).value(), "primary");
  const std::string sock =
      runtime_->path() + "/" + kId + "-" + std::to_string(getuid()) + ".sock";
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 24; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(std::move(fd));
  }
  // Sequential serving gave each silent client the full read limit in turn,
  // far past the second start's 10 s.
  for (int round = 0; round < 2; ++round) {
    auto second = Probe({"real-" + std::to_string(round)});
    ASSERT_TRUE(second);
    auto status = second->Wait(kWait);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 0) << second->Stderr();
    auto said = second->ReadLine(kWait);
    ASSERT_TRUE(said.ok());
    EXPECT_EQ(*said, "secondary");
    auto handover = first->ReadLine(kWait);
    ASSERT_TRUE(handover.ok());
    EXPECT_NE(handover->find("real-" + std::to_string(round)), std::string::npos) << *handover;
  }
  EXPECT_TRUE(first->Running());
}

// A holder of the lock that never answers: the start fails and says so
// (the program then ends with 1 instead of running beside it).
TEST_F(SingleInstanceTest, LockHeldWithoutAnswerIsAnError) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_->path());
  const std::string lockPath =
      runtime_->path() + "/" + kId + "-" + std::to_string(getuid()) + ".lock";
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  auto outcome = SingleInstance::Acquire(kId, {}, nullptr, 500ms);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "已有实例在运行, 但它没有应答");
  EXPECT_TRUE(SingleInstance::HeldByAnother(outcome.error()));
  // An unusable directory is no such error: the program runs without a lock.
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv badTmp("TMPDIR", runtime_->path() + "/missing/deeper");
  auto unusable = SingleInstance::Acquire(kId, {}, nullptr, 500ms);
  ASSERT_FALSE(unusable.ok());
  EXPECT_FALSE(SingleInstance::HeldByAnother(unusable.error()));
}

TEST_F(SingleInstanceTest, KilledPrimaryLeavesNoLockBehind) {
  auto first = Probe({});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->ReadLine(kWait).value(), "primary");
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->Wait(kWait).ok());
  // The socket file is still there; the lock went with the process.
  auto next = Probe({});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ReadLine(kWait).value(), "primary") << next->Stderr();
  auto third = Probe({"x"});
  EXPECT_EQ(third->Wait(kWait).value(), 0);
  EXPECT_EQ(third->ReadLine(kWait).value(), "secondary");
}

TEST_F(SingleInstanceTest, InProcessSecondAcquireHandsOver) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_->path());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SingleInstance::Handover> got;
  auto first = SingleInstance::Acquire(kId, {}, [&](const SingleInstance::Handover& h) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(h);
    cv.notify_all();
  });
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_FALSE(first->secondary());
  auto second = SingleInstance::Acquire(kId, {"one"}, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(second->secondary());
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].args, std::vector<std::string>{"one"});
}

TEST_F(SingleInstanceTest, DirectoryChoice) {
  const std::string uid = std::to_string(getuid());
  auto tmp = TempDir::Create("qelto-si-tmp-");
  ASSERT_TRUE(tmp.ok());
  ScopedEnv tmpdir("TMPDIR", tmp->path());

  {  // A private runtime directory is used as it is.
    ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_->path());
    EXPECT_EQ(SingleInstance::Directory(kId).value(), runtime_->path());
  }
  const std::string fallback = tmp->path() + "/" + kId + "-" + uid;
  {  // No runtime directory: a private directory under TMPDIR, made 0700.
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(SingleInstance::Directory(kId).value(), fallback);
    struct stat st{};
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto outcome = SingleInstance::Acquire(kId, {}, nullptr);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_FALSE(outcome->secondary());
    EXPECT_EQ(outcome->instance->socketPath(), fallback + "/" + kId + "-" + uid + ".sock");
  }
  {  // A runtime directory open to others is not used.
    ASSERT_EQ(chmod(runtime_->path().c_str(), 0755), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_->path());
    EXPECT_EQ(SingleInstance::Directory(kId).value(), fallback);
    ASSERT_EQ(chmod(runtime_->path().c_str(), 0700), 0);
  }
  {  // A fallback directory open to others is refused, not repaired.
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ASSERT_EQ(chmod(fallback.c_str(), 0777), 0);
    auto dir = SingleInstance::Directory(kId);
    ASSERT_FALSE(dir.ok());
    EXPECT_NE(dir.error().message().find("不是当前用户的私有目录"), std::string::npos);
    EXPECT_FALSE(SingleInstance::Acquire(kId, {}, nullptr).ok());
  }
  {  // So is a symbolic link in its place, even to a private directory.
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ASSERT_EQ(rmdir(fallback.c_str()) == 0 || system(("rm -rf '" + fallback + "'").c_str()) == 0,
              true);
    ASSERT_EQ(symlink(runtime_->path().c_str(), fallback.c_str()), 0);
    EXPECT_FALSE(SingleInstance::Directory(kId).ok());
  }
}

}  // namespace
}  // namespace qelto
