/*
 * Writes log lines into temporary folders and reads the files back to check their format, their
 * header and what happens when something else stands in the file's or folder's place.
 * LogFileWriter asks a callback for its folder, which lets a test move or swap folders between
 * writes. The last tests cover the logger that sends one message to both the file and stderr, and
 * the date format.
 */
#include "logic/mirn_logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "models/mirn_prefix.h"
#include "platform/file_contents.h"
#include "platform/own_folder.h"
#include "scoped_environment.h"
#include "test_folder.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TestFolder;

// A missing file reads as empty text, so callers check the number of lines before they index them.
std::string readLog(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A UTC time with milliseconds, then level, category and message in brackets and plain text; the
// captures are level, category and message.
const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(DEBUG|INFO|WARN|ERROR)\] \[([^\]]*)\] (.*))");

TEST(LogFileWriter, NewFileGetsOneHeader) {
  const TestFolder root;
  LogFileWriter writer([&] { return root.path(); });
  writer.write("INFO", "HealthCheckRunner", "first");
  writer.write("DEBUG", "HealthCheckRunner", "second");
  const auto lines = linesOf(readLog(root / "mirn.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "=== Mirn Log ===");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[1], match, kLine)) << lines[1];
  EXPECT_EQ(match[1], "INFO");
  EXPECT_EQ(match[2], "HealthCheckRunner");
  EXPECT_EQ(match[3], "first");
  ASSERT_TRUE(std::regex_match(lines[2], match, kLine)) << lines[2];
  EXPECT_EQ(match[1], "DEBUG");
}

// A file that already has content gets no header. The newline inside the message is written as it
// stands, so its second half becomes a line without a prefix.
TEST(LogFileWriter, ExistingFileIsAppendedTo) {
  const TestFolder root;
  std::ofstream(root / "mirn.log") << "earlier content\n";
  LogFileWriter writer([&] { return root.path(); });
  writer.write("WARN", "C", "multi\nline");
  const auto lines = linesOf(readLog(root / "mirn.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier content");
  EXPECT_TRUE(std::regex_match(lines[1], kLine));
  EXPECT_EQ(lines[2], "line");
}

// A failed write neither throws nor creates anything: a folder named like the log stays empty, and
// a missing root is not made.
TEST(LogFileWriter, UnwritablePlacesLoseTheLineAndChangeNothing) {
  const TestFolder root;
  fs::create_directory(root / "mirn.log");
  LogFileWriter folderInTheWay([&] { return root.path(); });
  folderInTheWay.write("INFO", "C", "lost");
  EXPECT_TRUE(fs::is_directory(root / "mirn.log"));
  EXPECT_TRUE(fs::is_empty(root / "mirn.log"));

  LogFileWriter noRoot([&] { return root / "missing"; });
  noRoot.write("INFO", "C", "lost");
  EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST(LogFileWriter, ALinkInPlaceOfTheFileIsNamedOnceAndNeverWrittenThrough) {
  const TestFolder root;
  fs::create_directory(root / "root");
  {
    std::ofstream(root / "elsewhere") << "kept\n";
  }
  fs::create_symlink(root / "elsewhere", root / "root" / "mirn.log");
  LogFileWriter writer([&] { return root / "root"; });
  // The returned text is the notice for the caller. It comes with the first refusal only, so a
  // lasting problem does not repeat itself with every line.
  const std::optional<std::string> refused = writer.write("INFO", "C", "lost");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (root / "root" / "mirn.log").string() + " is a symbolic link, not a regular file");
  EXPECT_EQ(writer.write("INFO", "C", "lost again"), std::nullopt);
  EXPECT_EQ(readFileContents(root / "elsewhere"), "kept\n");

  // Once the file is one again, the next refusal is told again.
  fs::remove(root / "root" / "mirn.log");
  // A successful write ends the refused state, which is why the link placed afterwards is reported
  // anew.
  EXPECT_EQ(writer.write("INFO", "C", "written"), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(root / "root" / "mirn.log"));
  fs::remove(root / "root" / "mirn.log");
  fs::create_symlink(root / "elsewhere", root / "root" / "mirn.log");
  EXPECT_TRUE(writer.write("INFO", "C", "lost"));
}

TEST(LogFileWriter, AFifoInPlaceOfTheFileLosesTheLineWithoutWaiting) {
  const TestFolder root;
  ASSERT_EQ(::mkfifo((root / "mirn.log").c_str(), 0600), 0);
  LogFileWriter writer([&] { return root.path(); });
  // Opening a FIFO for writing normally blocks until a reader comes, so the write runs on another
  // thread, where the test can time it.
  auto write = std::async(std::launch::async, [&] { writer.write("INFO", "C", "lost"); });
  const bool returned = write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A reader that comes lets a write that waits for one go on, so the test
  // ends either way.
  if (!returned) ::close(::open((root / "mirn.log").c_str(), O_RDONLY | O_NONBLOCK));
  write.get();
  EXPECT_TRUE(returned) << "the write waited for a reader of the FIFO";
}

TEST(LogFileWriter, PathIsFixedAtTheFirstWrite) {
  const TestFolder first, second;
  // The callback follows this pointer, so changing it shows whether the writer asks again. Both
  // lines and the header land in the first folder.
  const fs::path* current = &first.path();
  LogFileWriter writer([&] { return *current; });
  writer.write("INFO", "C", "one");
  current = &second.path();
  writer.write("INFO", "C", "two");
  EXPECT_EQ(linesOf(readLog(first / "mirn.log")).size(), 3u);
  EXPECT_FALSE(fs::exists(second / "mirn.log"));
}

// The folder is held from the first write on (or from the one the engine
// hands it): put aside and replaced by a link to another folder, it keeps
// the lines, and nothing is made where the link leads.
TEST(LogFileWriter, ALinkInPlaceOfTheFolderLeadsNoLineElsewhere) {
  const TestFolder base;
  const fs::path root = base / "root";
  const fs::path kept = base / "kept";
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  struct Row {
    const char* how;
    bool handed;
  };
  for (const Row row : {Row{"opened at the first write", false}, Row{"handed by the engine", true}}) {
    SCOPED_TRACE(row.how);
    fs::create_directories(root);
    // In the handed row the callback names a folder that doesn't exist and must not appear, which
    // shows that the handed folder is used in its place.
    LogFileWriter writer([&] { return row.handed ? base / "elsewhere" : root; });
    if (row.handed) writer.useFolder(OwnFolder::resolve(root, false));
    writer.write("INFO", "C", "one");
    // A rename changes only the name, so the folder the writer holds is now reachable as "kept",
    // where all three lines, header included, are expected.
    fs::rename(root, kept);
    fs::create_directory_symlink(outside, root);
    writer.write("INFO", "C", "two");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(base / "elsewhere"));
    EXPECT_EQ(linesOf(readLog(kept / "mirn.log")).size(), 3u);
    // Removes just the link, not the folder it leads to, and clears the way for the next row.
    fs::remove(root);
    fs::remove_all(kept);
  }
}

TEST(LogFileWriter, ConcurrentLinesNeverInterleave) {
  const TestFolder root;
  LogFileWriter writer([&] { return root.path(); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < 200; ++i) writer.write("INFO", "T" + std::to_string(t), std::string(300, 'a' + t));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = linesOf(readLog(root / "mirn.log"));
  // Four threads with 200 lines each, plus a single header: 4 * 200 + 1 = 801. A second header or
  // a lost line would change the count.
  ASSERT_EQ(lines.size(), 801u);
  EXPECT_EQ(lines[0], "=== Mirn Log ===");
  // One letter followed by 299 repeats of itself makes 300 equal characters, so a line mixed from
  // two threads cannot match.
  const std::regex whole(R"(\S+ \[INFO\] \[T(\d)\] ([a-d])\2{299})");
  for (std::size_t index = 1; index < lines.size(); ++index) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[index], match, whole)) << lines[index];
    // Ties the category to its text: thread 2 writes "T2" and the letter "c".
    EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1]));
  }
}

// The level in the environment filters only stderr: the debug message is missing there but present
// in the file. A warning appears as "error" on stderr and as WARN in the file.
TEST(MirnLogger, WritesTheFileAndTheProcessLog) {
  const ScopedEnvironment level("MIRN_LOG_LEVEL", "info");
  ::testing::internal::CaptureStderr();
  const MirnLogger logger("HealthCheckRunner", "software.quorvantic.Mirn");
  logger.debug("quiet");
  logger.warning("careful");
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderrText.find("quiet"), std::string::npos);
  EXPECT_NE(stderrText.find(" error software.quorvantic.Mirn/HealthCheckRunner: careful\n"), std::string::npos)
      << stderrText;
  // This log lies under the common root and may hold earlier lines, so only the last two are
  // compared.
  const auto lines = linesOf(readLog(MirnPrefix::root() / "mirn.log"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find(" [DEBUG] [HealthCheckRunner] quiet"), std::string::npos);
  EXPECT_NE(lines.back().find(" [WARN] [HealthCheckRunner] careful"), std::string::npos);
}

TEST(IsoDateFormatter, SharedWritesWholeSeconds) {
  const Date date = Date{std::chrono::milliseconds(1741064767890)};
  // The 890 milliseconds are cut off, not rounded, or the seconds would read 08.
  EXPECT_EQ(IsoDateFormatter::shared(date), "2025-03-04T05:06:07Z");
}

}  // namespace
}  // namespace mirn
