// Whole-file reads of regular files, and reads that stop at a bound.
#include "platform/file_contents.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "logic/test_folder.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;

TEST(FileContentsTest, ABoundedReadAnswersOnlyFilesWithinTheBound) {
  testing::TestFolder folder;
  const fs::path path = folder / "contents";
  std::ofstream(path) << std::string(1000, 'x');
  EXPECT_EQ(readFileUpTo(path, 1000), std::string(1000, 'x'));
  EXPECT_EQ(readFileUpTo(path, 999), std::nullopt);
  EXPECT_EQ(readFileContents(path), std::string(1000, 'x'));
  EXPECT_EQ(readFileContents(path, 1000), std::string(1000, 'x'));
  try {
    readFileContents(path, 999);
    ADD_FAILURE() << "read past the bound";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_too_large);
    EXPECT_NE(std::string(error.what()).find("larger than 999 bytes"), std::string::npos) << error.what();
  }
  fs::remove(path);
  EXPECT_THROW(readFileUpTo(path, 1000), fs::filesystem_error);
}

// A socket bound at `path`, closed at the end.
struct BoundSocket {
  explicit BoundSocket(const fs::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~BoundSocket() { ::close(fd); }
  int fd;
};

// Whatever is not a regular file is refused by its kind, naming it, before a
// byte is read: a FIFO without a writer answers at once, a device that never
// ends is not read at all.
TEST(FileContentsTest, WhatIsNoRegularFileIsRefusedAtOnceNamingIt) {
  testing::SocketFolder folder;
  const fs::path fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(folder / "folder" / "inside");
  const BoundSocket socket(folder / "socket");
  fs::create_symlink(fifo, folder / "link to fifo");
  fs::create_symlink("/dev/zero", folder / "link to zero");
  std::ofstream(folder / "file") << "text";
  fs::create_symlink(folder / "file", folder / "link to file");

  struct Case {
    fs::path path;
    FileLinks links;
    std::string kind;
  };
  for (const Case& row : {Case{fifo, FileLinks::follow, "a FIFO"},
                          Case{folder / "folder", FileLinks::follow, "a folder"},
                          Case{folder / "socket", FileLinks::follow, "a socket"},
                          Case{"/dev/zero", FileLinks::follow, "a character device"},
                          Case{folder / "link to fifo", FileLinks::follow, "a FIFO"},
                          Case{folder / "link to zero", FileLinks::follow, "a character device"},
                          Case{folder / "link to file", FileLinks::refuse, "a symbolic link"}}) {
    SCOPED_TRACE(row.path.string());
    for (const std::function<void()>& read :
         std::initializer_list<std::function<void()>>{[&] { readFileContents(row.path, 1 << 20, row.links); },
                                                      [&] { readFileUpTo(row.path, 1 << 20, row.links); }}) {
      auto refused = std::async(std::launch::async, [&] {
        try {
          read();
        } catch (const NotRegularFileError& error) {
          return std::string(error.what());
        }
        return std::string("read");
      });
      if (refused.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the read blocks";
        // A writer that comes and goes lets a blocked open of the FIFO go
        // on, and the read then ends at once.
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        refused.wait();
        continue;
      }
      EXPECT_EQ(refused.get(), row.path.string() + " is " + row.kind + ", not a regular file");
    }
  }
  // A link to a regular file is read where links are followed.
  EXPECT_EQ(readFileContents(folder / "link to file", 100), "text");
}

}  // namespace
}  // namespace mirn
