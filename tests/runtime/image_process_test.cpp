#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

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

}  // namespace
}  // namespace mirn::runtime
