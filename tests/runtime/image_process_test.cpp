#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <linux/openat2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <thread>

#include "folder_open_hook.h"
#include "platform/link_free_folders.h"
#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/image_process.h"

namespace mirn::runtime {
namespace {

namespace fs = std::filesystem;

class ImageProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mirn-image-root-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nwww:x:33:33::/www:/bin/sh\nbad:x:nope:1::/:/bin/sh\n");
    write("etc/group", "root:x:0:\nwww:x:33:\nstaff:x:50:www,other\nvideo:x:44:other\n");
    write("bin/tool", "#!/bin/sh\n");
    fs::permissions(root_ / "bin" / "tool", fs::perms::owner_all);
    write("bin/plain", "not executable\n");
    write("srv/run.sh", "#!/bin/sh\n");
    fs::permissions(root_ / "srv" / "run.sh", fs::perms::owner_all);
    // A link that would leave the root stays inside it.
    fs::create_symlink("../../../../../../etc/hostname", root_ / "bin" / "escape");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }

  // A folder `depth` levels deep from `path`, made part by part: the whole
  // path may be longer than the kernel takes at once.
  void makeDeepFolder(const fs::path& path, int depth) {
    fs::create_directories(path);
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth; ++i) {
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
      const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    ::close(fd);
  }

  fs::path root_;
};

TEST_F(ImageProcessTest, ResolvesUsersAndGroups) {
  struct Case {
    std::string user;
    ProcessUser expected;
  };
  const Case cases[] = {
      {"", ProcessUser{0, 0, std::nullopt, {}}},
      {"www", ProcessUser{33, 33, std::nullopt, {50}}},
      {"33", ProcessUser{33, 33, std::nullopt, {50}}},
      {"www:video", ProcessUser{33, 44, std::nullopt, {50}}},
      {"www:44", ProcessUser{33, 44, std::nullopt, {50}}},
      {"1234", ProcessUser{1234, 0, std::nullopt, {}}},
      {"1234:5678", ProcessUser{1234, 5678, std::nullopt, {}}},
  };
  for (const auto& item : cases) EXPECT_EQ(resolveUser(root_.string(), item.user), item.expected) << item.user;
  for (const std::string unknown : {"nobody", "www:nogroup"}) {
    try {
      resolveUser(root_.string(), unknown);
      FAIL() << unknown;
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument);
    }
  }
}

TEST_F(ImageProcessTest, TakesTheProcessFromTheImageConfiguration) {
  const auto process = processFromImage(
      nlohmann::json::parse(R"({"config":{"Entrypoint":["/bin/tool"],"Cmd":["-v"],"Env":["A=1"],"User":"www",
                                          "WorkingDir":"/srv"}})"),
      root_.string());
  EXPECT_EQ(process.args, (std::vector<std::string>{"/bin/tool", "-v"}));
  EXPECT_EQ(process.env, (std::vector<std::string>{kDefaultPath, "A=1"}));
  EXPECT_EQ(process.cwd, "/srv");
  EXPECT_EQ(process.user.uid, 33u);

  const auto bare = processFromImage(nlohmann::json::parse(R"({"config":{"Cmd":null,"Env":["PATH=/x"]}})"),
                                     root_.string());
  EXPECT_TRUE(bare.args.empty());
  EXPECT_EQ(bare.env, (std::vector<std::string>{"PATH=/x"}));
  EXPECT_EQ(bare.cwd, "/");
}

TEST_F(ImageProcessTest, FindsExecutablesInsideTheRootOnly) {
  const std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  struct Case {
    std::string program;
    std::string cwd;
    bool found;
  };
  const Case cases[] = {
      {"tool", "/", true},       {"/bin/tool", "/", true}, {"plain", "/", false},  {"missing", "/", false},
      {"./run.sh", "/srv", true}, {"run.sh", "/srv", false}, {"escape", "/", false}, {"", "/", false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(executableExistsInRoot(root_.string(), item.program, env, item.cwd), item.found) << item.program;
  }
  EXPECT_FALSE(readFileInRoot(root_.string(), "/bin/escape").has_value());
}

// The kernel's answer: `path` opened inside the root as if it were "/".
bool kernelFindsExecutable(const fs::path& root, const std::string& path) {
  const UniqueFd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd file(openAt2(top.get(), path.substr(1).c_str(), O_PATH, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS));
  struct stat status{};
  return file.valid() && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

// The lookup walks paths itself, part by part, to count its work: it finds
// what the kernel finds inside the root, through links, "." and "..".
TEST_F(ImageProcessTest, WalksPathsAsTheKernelResolvesThemInsideTheRoot) {
  fs::create_directories(root_ / "usr");
  fs::create_symlink("../bin", root_ / "usr" / "bin");
  fs::create_symlink("/usr/bin/", root_ / "lib");
  fs::create_symlink("../../../../bin/tool", root_ / "srv" / "up");
  fs::create_symlink("loop-b", root_ / "bin" / "loop-a");
  fs::create_symlink("loop-a", root_ / "bin" / "loop-b");
  // Chains of 40 and 41 links to the tool: the kernel follows at most 40.
  for (const int links : {40, 41}) {
    const std::string chain = "chain" + std::to_string(links) + "-";
    for (int link = 0; link < links; ++link) {
      const std::string target = link + 1 < links ? chain + std::to_string(link + 1) : "/bin/tool";
      fs::create_symlink(target, root_ / "srv" / (chain + std::to_string(link)));
    }
  }
  const std::string paths[] = {
      "/usr/bin/tool",  "/lib/tool",        "/lib/../bin/tool", "/srv/up",       "/srv/../bin/tool",
      "/../../bin/tool", "/bin/./tool",     "/bin/tool/",       "/bin/tool/.",   "/usr/bin/../srv/run.sh",
      "/bin/loop-a",    "/bin/loop-b",      "/bin/escape",      "/bin",          "/",
      "/srv/chain40-0", "/srv/chain41-0",   "/bin/plain",       "/bin/missing",  "/bin/plain/tool",
  };
  for (const auto& path : paths) {
    const bool kernel = kernelFindsExecutable(root_, path);
    EXPECT_EQ(executableExistsInRoot(root_.string(), path, {}, "/"), kernel) << path;
    EXPECT_EQ(executableExistsInRoot(root_.string(), "." + path, {}, "/"), kernel) << "." << path;
  }
  EXPECT_TRUE(kernelFindsExecutable(root_, "/srv/chain40-0"));
  EXPECT_FALSE(kernelFindsExecutable(root_, "/srv/chain41-0"));
}

// Only the work a lookup does bounds it, never the time it takes: a PATH
// folder whose open a permission event holds for longer than a slow
// machine's whole lookup still leads on to the executable.
TEST_F(ImageProcessTest, ALookupThatIsOnlySlowFindsTheExecutable) {
  fs::create_directories(root_ / "slow");
  testing::FolderOpenHook hook(root_ / "slow", [] {}, testing::FolderOpenHook::Opener::held);
  if (!hook.active()) GTEST_SKIP() << "holding an open needs CAP_SYS_ADMIN";
  auto lookup = std::async(std::launch::async, [this] {
    return executableExistsInRoot(root_.string(), "tool", {"PATH=/slow:/bin"}, "/");
  });
  const bool held = hook.waitForOpen(std::chrono::seconds(60));
  if (held) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  hook.release();
  EXPECT_TRUE(held) << "the lookup never opened /slow";
  EXPECT_TRUE(lookup.get());
}

// Binds a Unix socket at `path`; the socket itself is closed again.
void makeSocketFile(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// A FIFO, a socket or a device node (here the character device of
// /dev/zero) is neither an executable nor a readable file, and looking at one
// never blocks.
TEST_F(ImageProcessTest, TakesOnlyRegularFilesFromTheRoot) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0777), 0); }},
      {"socket", makeSocketFile},
      {"device", [](const fs::path& path) { ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0777, makedev(1, 5)), 0); }},
  };
  const std::vector<std::string> env{"PATH=/usr/local/bin:/bin"};
  for (const auto& item : cases) {
    fs::remove_all(root_ / "usr");
    fs::remove(root_ / "etc" / "passwd");
    fs::create_directories(root_ / "usr" / "local" / "bin");
    item.make(root_ / "usr" / "local" / "bin" / "tool");
    item.make(root_ / "etc" / "passwd");
    EXPECT_TRUE(executableExistsInRoot(root_.string(), "tool", env, "/")) << item.name;  // the one in /bin
    EXPECT_FALSE(executableExistsInRoot(root_.string(), "/usr/local/bin/tool", env, "/")) << item.name;
    EXPECT_FALSE(readFileInRoot(root_.string(), "/etc/passwd").has_value()) << item.name;
    // In place of passwd it counts as a missing file.
    EXPECT_EQ(resolveUser(root_.string(), "1234"), (ProcessUser{1234, 0, std::nullopt, {}})) << item.name;
  }
}

TEST_F(ImageProcessTest, ReadsFilesOfTheRootUpToTheBound) {
  write("etc/passwd", std::string(kMaxRootFileBytes, '#'));
  EXPECT_EQ(readFileInRoot(root_.string(), "/etc/passwd")->size(), kMaxRootFileBytes);

  // A sparse file past the bound is refused without reading it.
  fs::resize_file(root_ / "etc" / "passwd", 1ull << 40);
  EXPECT_THROW(readFileInRoot(root_.string(), "/etc/passwd"), RuntimeError);
  try {
    resolveUser(root_.string(), "www");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument);
    EXPECT_NE(std::string(error.what()).find("/etc/passwd"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("larger than 4 MiB"), std::string::npos) << error.what();
  }
  // No user named, nothing read.
  EXPECT_EQ(resolveUser(root_.string(), ""), ProcessUser{});
}

// /s is a chain of 40 links, each through a folder 1,000 levels deep, so
// each open of a path below /s walks some 40,000 parts; its last link leads
// to a folder without the program. Answers the PATH entries of `count`
// different spellings of /s.
class SlowPathTest : public ImageProcessTest {
 protected:
  void SetUp() override {
    ImageProcessTest::SetUp();
    makeDeepFolder(root_, 1000);
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "/d";
    constexpr int kLinks = 40;
    fs::create_symlink(deep + "/l1", root_ / "s");
    for (int i = 1; i < kLinks; ++i) {
      const std::string target = i + 1 < kLinks ? deep + "/l" + std::to_string(i + 1) : "/srv";
      ASSERT_EQ(::symlinkat(target.c_str(), deepFolder().get(), ("l" + std::to_string(i)).c_str()), 0);
    }
  }
  UniqueFd deepFolder() const {
    std::string relative = "d";
    for (int i = 1; i < 1000; ++i) relative += "/d";
    const UniqueFd top(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return UniqueFd(::openat(top.get(), relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  static std::string spellingsOfS(int count) {
    std::string path;
    for (int i = 0; i < count; ++i) {
      path += "/s";
      for (int dot = 0; dot < i; ++dot) path += "/.";
      path += ":";
    }
    return path;
  }
  // PATH entries of `count` folders that do not exist.
  static std::string missingFolders(int count) {
    std::string path;
    for (int i = 0; i < count; ++i) path += "/missing-" + std::to_string(i) + ":";
    return path;
  }
};

// Each entry tried would take some 40,000 steps: tried once, the lookup
// stays within its bound of steps and finds the tool after them.
TEST_F(SlowPathTest, RepeatedPathEntriesAreTriedOnce) {
  std::string path = "PATH=";
  for (int i = 0; i < 40000; ++i) path += "/s:";
  path += "/bin";
  EXPECT_TRUE(executableExistsInRoot(root_.string(), "tool", {path}, "/"));
}

// Past a bound the lookup fails naming the executable, with the same text on
// every run: the bounds count work, whatever the machine's speed.
TEST_F(SlowPathTest, ALookupPastItsBoundsFailsNamingTheExecutable) {
  struct Case {
    std::string name;
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {"too many folders", "PATH=" + missingFolders(300) + "/bin", "its PATH names more than 256 different folders"},
      // Three walks of some 40,000 steps each.
      {"too many steps", "PATH=" + spellingsOfS(3) + "/bin",
       "its PATH takes more than 100000 steps through folders and links to look through"},
  };
  for (const auto& item : cases) {
    std::vector<std::string> failures;
    for (int run = 0; run < 2; ++run) {
      try {
        executableExistsInRoot(root_.string(), "tool", {item.path}, "/");
        ADD_FAILURE() << item.name << ": found";
      } catch (const RuntimeError& error) {
        EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument) << item.name;
        failures.push_back(error.what());
      }
    }
    ASSERT_EQ(failures.size(), 2u) << item.name;
    EXPECT_EQ(failures[0], "Cannot look up the executable tool: " + item.says) << item.name;
    EXPECT_EQ(failures[1], failures[0]) << item.name;
  }
  // Within the bounds the program is found after all of them.
  EXPECT_TRUE(
      executableExistsInRoot(root_.string(), "tool", {"PATH=" + spellingsOfS(2) + missingFolders(200) + "/bin"}, "/"));
}

// The process's peak resident size in KiB since the last reset.
std::size_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM";
  return 0;
}

// passwd and group of root's line and then colons up to the read bound: a
// lookup that reads them through keeps no field but the ones it looks up.
TEST_F(ImageProcessTest, DatabasesAtTheBoundCostAFewTimesTheirSize) {
  const std::string rootLine = "root:x:0:0:root:/root:/bin/sh\n";
  const std::string groupLine = "root:x:0:\n";
  write("etc/passwd", rootLine + std::string(kMaxRootFileBytes - rootLine.size(), ':'));
  write("etc/group", groupLine + std::string(kMaxRootFileBytes - groupLine.size(), ':'));
  ASSERT_EQ(fs::file_size(root_ / "etc" / "passwd"), kMaxRootFileBytes);

  std::ofstream("/proc/self/clear_refs") << "5";
  const auto before = peakResidentKiB();
  EXPECT_EQ(resolveUser(root_.string(), "root:root"), (ProcessUser{0, 0, std::nullopt, {}}));
  EXPECT_EQ(resolveUser(root_.string(), "1234:5678"), (ProcessUser{1234, 5678, std::nullopt, {}}));
  const auto grown = peakResidentKiB() - before;
  EXPECT_LT(grown, 16u * 1024) << "the peak resident size grew by " << grown << " KiB";
}

}  // namespace
}  // namespace mirn::runtime
