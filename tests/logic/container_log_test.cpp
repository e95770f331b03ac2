/*
 * Exercises a container's log, which combines a text file, a window of recent lines in memory and
 * live streams to subscribers. Opening counts the lines already in the file; an append then
 * reaches the file, the window and the open streams, and a read is answered from the window or the
 * file. The tests hold counts, order and reply size steady across these routes, and show that
 * clear() leaves the log usable while end() closes it to later lines. Others make the opening fail
 * on bad names, links, a FIFO or a blocked folder. Coroutine bodies in the fixture go through
 * run().
 */
#include "logic/container_log.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "logic/log_text.h"
#include "platform/folders.h"
#include "platform/own_folder.h"
#include "platform/uuid.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Both ends are included, so numbered(1501, 2500) holds 1000 lines.
Lines numbered(int first, int last) {
  Lines lines;
  for (int number = first; number <= last; ++number) lines.push_back("line " + std::to_string(number));
  return lines;
}

// A file that can't be opened reads as empty text, so callers compare with the content they
// expect.
std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Each test has an instance id of its own under the test process's caches folder.
class ContainerLogTest : public ::testing::Test {
 protected:
  template <class Body>
  void run(Body body) {
    // The coroutine reaches the test's variables through the captures of body. As a parameter of
    // this blocking function, body stays alive until the coroutine has finished.
    auto done = asio::co_spawn(io_, body(), asio::use_future);
    io_.run();
    // run() leaves the context stopped when it runs out of work. Without the restart a second
    // run() in the same test would return at once and get() would wait forever.
    io_.restart();
    // Rethrows an exception that escaped the coroutine, so it fails the test.
    done.get();
  }
  fs::path logFile(const std::string& container) const {
    return ContainerLog::logsDirectory(instance_) / (container + ".log");
  }
  // Must come before the log is opened, since the existing lines are counted then. Earlier content
  // is replaced, which lets a loop of cases reuse one container name.
  void writeExisting(const std::string& container, const std::string& content) const {
    fs::create_directories(ContainerLog::logsDirectory(instance_));
    std::ofstream(logFile(container), std::ios::binary) << content;
  }

  asio::io_context io_;
  const std::string instance_ = "test-" + Uuid::random().text();
};

TEST(ContainerLogFolder, LiesInTheCachesFolder) {
  EXPECT_EQ(ContainerLog::logsDirectory("abc"), cachesDirectory() / "software.quorvantic.Mirn/logs/abc");
}

TEST(LogLines, SplitAtEveryNewlineCharacter) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<Lines> lines;
  };
  // Runs of line ends leave no blank entries, so CR LF acts as one break. U+2027 differs from
  // U+2028 only in its last byte and must not split. One malformed sequence rejects the whole
  // text: \xc0\x8a is an overlong form of the line feed, and \xed\xa0\x80 would encode the
  // surrogate U+D800.
  const Case cases[] = {
      {"line feeds", "a\nb\n", Lines{"a", "b"}},
      {"carriage returns", "a\rb\r", Lines{"a", "b"}},
      {"CR LF", "a\r\nb\r\n", Lines{"a", "b"}},
      {"blank lines", "\n\na\n\n\nb", Lines{"a", "b"}},
      {"vertical tab and form feed", "a\vb\fc", Lines{"a", "b", "c"}},
      {"U+0085, U+2028 and U+2029", "a\u0085b\u2028c\u2029d", Lines{"a", "b", "c", "d"}},
      {"other text is kept", "caf\u00e9 \u2027 \t x", Lines{"caf\u00e9 \u2027 \t x"}},
      {"empty", "", Lines{}},
      {"invalid UTF-8", "a\n\xff\n", std::nullopt},
      {"truncated sequence", "a\xe2\x80", std::nullopt},
      {"overlong form", "\xc0\x8a", std::nullopt},
      {"surrogate", "\xed\xa0\x80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitLogLines(c.text), c.lines);
    // Counted in pieces of every size, a character may span two of them.
    for (std::size_t pieceSize = 1; pieceSize <= std::max<std::size_t>(c.text.size(), 1); ++pieceSize) {
      LogLineCounter counter;
      // With a piece size of 1 the three bytes of U+2028 arrive in three calls, so the counter has
      // to carry an unfinished character over. At the end of the text substr gives a shorter last
      // piece.
      for (std::size_t at = 0; at < c.text.size(); at += pieceSize) counter.feed(c.text.substr(at, pieceSize));
      const std::optional<std::int64_t> expected =
          c.lines ? std::optional<std::int64_t>(static_cast<std::int64_t>(c.lines->size())) : std::nullopt;
      // Only finish() can tell that a sequence was cut short: the bytes \xe2\x80 at the end of
      // a\xe2\x80 might still be completed by another piece.
      EXPECT_EQ(counter.finish(), expected) << "pieces of " << pieceSize;
    }
  }
}

TEST_F(ContainerLogTest, OpensAnExistingFileAndServesTailsFromMemoryOrFile) {
  std::string content;
  for (const auto& line : numbered(1, 2500)) content += line + "\n";
  writeExisting("web", content);
  run([&]() -> asio::awaitable<void> {
    ContainerLog log(instance_, "web");
    EXPECT_EQ(co_await log.count(), 2500);
    // The thousand newest of 2500 lines start at 1501. One line more exceeds what memory holds, so
    // the next read has to go to the file.
    EXPECT_EQ(co_await log.read(1000), numbered(1501, 2500));
    EXPECT_EQ(co_await log.read(1001), numbered(1500, 2500));
    // Zero and negative tails ask for the whole log.
    EXPECT_EQ((co_await log.read(0)).size(), 2500u);
    EXPECT_EQ((co_await log.read(-5)).size(), 2500u);
    // Emptied behind the log's back: memory still answers what it holds, the file the rest.
    std::ofstream(log.path(), std::ios::trunc).flush();
    EXPECT_EQ(co_await log.read(1000), numbered(1501, 2500));
    // A tail longer than the window is answered from the file alone. Since that is now empty, the
    // lines still in memory are not returned either.
    EXPECT_TRUE((co_await log.read(1001)).empty());
  });
}

TEST_F(ContainerLogTest, LineEndingsOfAnExistingFile) {
  struct Case {
    std::string name;
    std::string content;
  };
  for (const Case& c : {Case{"LF", "one\ntwo\n"}, Case{"CR", "one\rtwo\r"}, Case{"CR LF", "one\r\ntwo\r\n"},
                        Case{"U+2028", "one\u2028two"}, Case{"blank lines", "\n\none\n\n\ntwo\n\n"}}) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the file before a new log opens it, so a count of 2 comes from that
    // case's content.
    writeExisting("web", c.content);
    run([&]() -> asio::awaitable<void> {
      ContainerLog log(instance_, "web");
      EXPECT_EQ(co_await log.count(), 2);
      const Lines expected{"one", "two"};
      EXPECT_EQ(co_await log.read(0), expected);
    });
  }
}

TEST_F(ContainerLogTest, AppendsOneLineFeedPerLineAndKeepsTheRecentLines) {
  run([&]() -> asio::awaitable<void> {
    ContainerLog log(instance_, "web");
    for (const auto& line : numbered(1, 1001)) co_await log.append(line);
    EXPECT_EQ(co_await log.count(), 1001);
    EXPECT_EQ(co_await log.read(1000), numbered(2, 1001));
    EXPECT_EQ(co_await log.read(1001), numbered(1, 1001));
    co_await log.append("");
    EXPECT_EQ(co_await log.count(), 1002);
    // Parentheses make a vector of one element, an empty string.
    const Lines emptyLine(1);
    EXPECT_EQ(co_await log.read(1), emptyLine);
    // The empty line was counted and is served from memory, but reading the file skips blank
    // lines. The whole log therefore has 1001 lines while the count stands at 1002.
    EXPECT_EQ(co_await log.read(0), numbered(1, 1001));
  });
  EXPECT_TRUE(readFile(logFile("web")).ends_with("line 1000\nline 1001\n\n"));
  // A new log on the same file continues it.
  run([&]() -> asio::awaitable<void> {
    ContainerLog log(instance_, "web");
    // Counted anew from the file, where the blank line doesn't count, so the result is 1001 and
    // not 1002.
    EXPECT_EQ(co_await log.count(), 1001);
    co_await log.append("after restart");
    const Lines lastTwo{"line 1001", "after restart"};
    EXPECT_EQ(co_await log.read(2), lastTwo);
  });
}

// Line feeds stand between the lines and not after the last one: lines of 3 and 4 bytes give 8
// bytes.
std::string joined(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// The newest lines of `all` that `read` answered: a whole suffix, joined
// within one reply's bound, and filling it but for at most one line.
void expectNewestThatFit(const Lines& read, const Lines& all, std::size_t longestLine) {
  // Stops the function before the subtraction below could step in front of the first element of
  // all.
  ASSERT_LE(read.size(), all.size());
  EXPECT_TRUE(std::equal(read.begin(), read.end(), all.end() - static_cast<std::ptrdiff_t>(read.size())));
  const std::size_t bytes = joined(read).size();
  EXPECT_LE(bytes, ContainerLog::kMaxReadBytes);
  // The space left over must be too small for another line and its separator. With a longest line
  // of 100 bytes, at most 100 bytes may stay unused.
  EXPECT_GT(bytes + longestLine + 1, ContainerLog::kMaxReadBytes);
}

TEST_F(ContainerLogTest, AReadAnswersOnlyTheNewestLinesThatFitOneReply) {
  // About 6 MiB of lines in the file at opening, and long lines appended.
  Lines all;
  std::string content;
  for (int number = 1; number <= 60000; ++number) {
    // The longest line is number 60000: ten characters of text and 90 dots make the 100 bytes
    // passed as longestLine below.
    all.push_back("line " + std::to_string(number) + std::string(90, '.'));
    content += all.back() + "\n";
  }
  writeExisting("web", content);
  run([&]() -> asio::awaitable<void> {
    ContainerLog log(instance_, "web");
    EXPECT_EQ(co_await log.count(), 60000);
    // These tails all ask for more than fits: 0 and -1 mean the whole log, and 70000 exceeds the
    // number of lines.
    for (const std::int64_t tail : {0, -1, 60000, 70000}) {
      SCOPED_TRACE(tail);
      expectNewestThatFit(co_await log.read(tail), all, 100);
    }
    // Both tails fit one reply and must come back complete, the first from within the recent
    // thousand lines, the second reaching beyond them.
    for (const std::int64_t tail : {10, 2000}) {
      SCOPED_TRACE(tail);
      EXPECT_EQ(co_await log.read(tail), Lines(all.end() - tail, all.end()));
    }

    Lines longLines;
    for (int number = 1; number <= 100; ++number) longLines.push_back(std::to_string(number) + std::string(60000, '~'));
    co_await log.appendLines(longLines);
    all.insert(all.end(), longLines.begin(), longLines.end());
    EXPECT_EQ(co_await log.count(), 60100);
    expectNewestThatFit(co_await log.read(100), all, 60003);
    EXPECT_EQ(co_await log.read(3), Lines(all.end() - 3, all.end()));
  });
}

TEST_F(ContainerLogTest, FileThatIsNotUtf8OpensEmptyAndIsStillAppendedTo) {
  writeExisting("web", "old\n\xff\xfe\n");
  run([&]() -> asio::awaitable<void> {
    ContainerLog log(instance_, "web");
    // Bytes that are not UTF-8 make the existing content count as no lines, but they don't fail
    // the opening.
    EXPECT_EQ(co_await log.count(), 0);
    co_await log.append("new");
    const Lines onlyNew{"new"};
    EXPECT_EQ(co_await log.read(5), onlyNew);
  });
  // The old bytes are kept, and the new line follows them.
  EXPECT_EQ(readFile(logFile("web")), "old\n\xff\xfe\nnew\n");
}

TEST_F(ContainerLogTest, SubscribersSeeLaterLinesUntilClear) {
  run([&]() -> asio::awaitable<void> {
    ContainerLog log(instance_, "web");
    // Appended before anyone subscribes, so no stream below delivers it.
    co_await log.append("before");
    auto first = co_await log.subscribe();
    auto second = co_await log.subscribe();
    co_await log.append("one");
    // Cancelling discards what is still queued: the line one had already been sent to this stream,
    // yet its next() reports the end.
    first.cancel();
    co_await log.append("two");
    EXPECT_EQ(co_await second.next(), "one");
    EXPECT_EQ(co_await second.next(), "two");
    EXPECT_EQ(co_await first.next(), std::nullopt);

    auto third = co_await log.subscribe();
    co_await log.append("three");
    // Unlike a cancel, clearing lets a stream hand out its queued lines before it ends, so three
    // still arrives at both followers.
    co_await log.clear();
    EXPECT_EQ(co_await second.next(), "three");
    EXPECT_EQ(co_await second.next(), std::nullopt);
    EXPECT_EQ(co_await third.next(), "three");
    EXPECT_EQ(co_await third.next(), std::nullopt);
    EXPECT_EQ(co_await log.count(), 0);
    EXPECT_TRUE((co_await log.read(0)).empty());
    // The log goes on after clearing, and the file then holds just this line.
    co_await log.append("fresh");
    const Lines onlyFresh{"fresh"};
    EXPECT_EQ(co_await log.read(0), onlyFresh);
  });
  EXPECT_EQ(readFile(logFile("web")), "fresh\n");
}

// Once a log has ended, every follower has had each line appended before the
// end, then the end, whether it subscribed before the end or after it; the
// log takes no later line, and reads go on.
TEST_F(ContainerLogTest, EndFinishesEveryFollowerAfterItsLinesAndLaterOnesAtOnce) {
  run([&]() -> asio::awaitable<void> {
    ContainerLog log(instance_, "web");
    auto early = co_await log.subscribe();
    co_await log.append("one");
    // Subscribed between the appends, so this follower starts with two and misses one.
    auto late = co_await log.subscribe();
    Lines twoAndThree{"two", "three"};
    co_await log.appendLines(std::move(twoAndThree));
    co_await log.end();
    auto after = co_await log.subscribe();
    // Dropped without an error: the line shows up in no stream, in neither read, not in the count
    // and not in the file.
    co_await log.append("four");
    EXPECT_EQ(co_await early.next(), "one");
    EXPECT_EQ(co_await early.next(), "two");
    EXPECT_EQ(co_await early.next(), "three");
    EXPECT_EQ(co_await early.next(), std::nullopt);
    EXPECT_EQ(co_await late.next(), "two");
    EXPECT_EQ(co_await late.next(), "three");
    EXPECT_EQ(co_await late.next(), std::nullopt);
    EXPECT_EQ(co_await after.next(), std::nullopt);
    // Ending releases the earlier followers, and a stream requested afterwards is not registered.
    EXPECT_EQ(log.subscriberCount(), 0u);
    const Lines before{"one", "two", "three"};
    EXPECT_EQ(co_await log.read(0), before);
    const Lines lastTwo{"two", "three"};
    EXPECT_EQ(co_await log.read(2), lastTwo);
    EXPECT_EQ(co_await log.count(), 3);
  });
  EXPECT_EQ(readFile(logFile("web")), "one\ntwo\nthree\n");
}

// A subscription made from another thread just as the log ends ends too,
// whichever comes first.
TEST_F(ContainerLogTest, ASubscriptionMadeAsTheLogEndsEndsToo) {
  // Two threads let the subscription and the end truly overlap, and the rounds below give them
  // many chances to meet in a different order.
  asio::thread_pool threads(2);
  // The lambda captures nothing, so the coroutine doesn't depend on the lambda object. It holds
  // the log through its own shared_ptr, while into refers to a local of the round that outlives it
  // because the round waits for it.
  auto subscribe = [](std::shared_ptr<ContainerLog> log,
                      std::optional<AsyncStream<std::string>>& into) -> asio::awaitable<void> {
    into.emplace(co_await log->subscribe());
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const auto log = std::make_shared<ContainerLog>(instance_, "web");
    std::optional<AsyncStream<std::string>> stream;
    auto subscribed = asio::co_spawn(threads, subscribe(log, stream), asio::use_future);
    auto ended = asio::co_spawn(threads, log->end(), asio::use_future);
    // The stream is written on a pool thread, so it may be touched here only after this wait has
    // returned.
    subscribed.get();
    ended.get();
    auto next = asio::co_spawn(threads, stream->next(), asio::use_future);
    // The time limit turns a stream that never ends into a failed test instead of a hang.
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(next.get(), std::nullopt);
  }
  threads.join();
}

TEST_F(ContainerLogTest, RefusesNamesThatAreNotOnePathComponent) {
  struct Case {
    std::string instanceId;
    std::string containerName;
    std::string named;
  };
  // The explicit length is needed for the name with a NUL, because a string built from the bare
  // literal would stop after the a. The error shows that byte as \0.
  const Case cases[] = {
      {"", "web", "\"\""},           {".", "web", "\".\""},          {"..", "web", "\"..\""},
      {"a/b", "web", "\"a/b\""},     {instance_, "", "\"\""},         {instance_, "..", "\"..\""},
      {instance_, "x/y", "\"x/y\""}, {instance_, std::string("a\0b", 3), "\"a\\0b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    try {
      ContainerLog log(c.instanceId, c.containerName);
      ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
  }
  // Names are checked before anything is created, so the cases with a valid instance id leave no
  // folder either.
  EXPECT_FALSE(fs::exists(ContainerLog::logsDirectory(instance_)));
  // Asking for the folder's path applies the same rule, without a log being opened.
  for (const std::string instanceId : {"../x", "..", "", "a/b"}) {
    try {
      ContainerLog::logsDirectory(instanceId);
      ADD_FAILURE() << instanceId;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("Invalid instance id for a container log: \"" + instanceId + "\""),
                std::string::npos)
          << error.what();
    }
  }
}

TEST_F(ContainerLogTest, FolderThatCannotBeMadeFailsTheOpening) {
  fs::create_directories(ContainerLog::logsDirectory(instance_).parent_path());
  // A plain file now holds the place of the instance's folder, so the folder can't be created.
  std::ofstream(ContainerLog::logsDirectory(instance_)) << "a file in the way";
  EXPECT_THROW(ContainerLog(instance_, "web"), std::system_error);
}

TEST(ContainerLogLinks, ALinkInPlaceOfAFolderOfLogsFailsTheOpeningNamingIt) {
  const fs::path top = fs::temp_directory_path() / ("mirn-log-links-" + Uuid::random().text());
  const fs::path outside = top / "outside";
  fs::create_directories(top / "cache" / "logs" / "i1");
  fs::create_directories(outside);
  std::ofstream(outside / "web.log") << "not a log\n";
  // The links below are built from the resolved path, which lets the path in the error be compared
  // as text.
  const OwnFolder cache = OwnFolder::resolve(top / "cache");
  // The instance's folder, then the folder of all logs.
  for (const fs::path& link : {cache.path() / "logs" / "i1", cache.path() / "logs"}) {
    SCOPED_TRACE(link);
    // The real folder is moved aside and put back at the end of the round, so the second link is
    // tried on an otherwise unchanged tree.
    fs::rename(link, top / "kept");
    fs::create_directory_symlink(outside, link);
    try {
      ContainerLog log(cache, "i1", "web");
      ADD_FAILURE() << "the log was opened through a link";
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find(link.string() + " is a symbolic link"), std::string::npos)
          << error.what();
    }
    // A refusal that came too late would show here: as a line added to the outside file, or as an
    // i1 folder created through the logs link.
    EXPECT_EQ(readFile(outside / "web.log"), "not a log\n");
    EXPECT_FALSE(fs::exists(outside / "i1"));
    // Removes the link and leaves the outside folder alone.
    fs::remove(link);
    fs::rename(top / "kept", link);
  }
  fs::remove_all(top);
}

TEST_F(ContainerLogTest, AFifoInPlaceOfTheFileFailsTheOpeningNamingItWithoutWaiting) {
  fs::create_directories(ContainerLog::logsDirectory(instance_));
  ASSERT_EQ(::mkfifo(logFile("web").c_str(), 0600), 0);
  // Opening a FIFO for writing normally blocks until a reader comes. On a thread of its own, such
  // an opening can't stall the test.
  auto opening = std::async(std::launch::async, [&] { ContainerLog log(instance_, "web"); });
  const bool returned = opening.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A reader that comes lets an opening that waits for one go on, so the
  // test ends either way.
  if (!returned) ::close(::open(logFile("web").c_str(), O_RDONLY | O_NONBLOCK));
  EXPECT_TRUE(returned) << "the opening waited for a reader of the FIFO";
  try {
    // Waits for the thread and rethrows the error it ended with.
    opening.get();
    ADD_FAILURE() << "a FIFO was taken for the log file";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find(logFile("web").string() + " is a FIFO"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace mirn
