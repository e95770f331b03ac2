/*
 * Feeds byte chunks to the UTF-8 decoder and to LogWriter and compares the text and lines that
 * come out. The fixture subscribes to a container log before anything is written and reads the
 * lines back through that subscription; closing its writer flushes an unterminated line. Two tests
 * build their own writer instead: one to see when the log ends, one with a sink that blocks, to
 * see a fast producer held back.
 */
#include "engine/log_writer.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "coroutine_runner.h"
#include "drain_stream.h"
#include "engine/utf8_stream_decoder.h"
#include "platform/uuid.h"
#include "rpc_harness.h"

namespace mirn {
namespace {

using testing::CoroutineRunner;

std::span<const std::byte> bytesOf(std::string_view text) { return std::as_bytes(std::span(text)); }

struct DecoderCase {
  std::string name;
  std::vector<std::string> chunks;
  std::string text;
};

std::ostream& operator<<(std::ostream& out, const DecoderCase& value) { return out << value.name; }

class Utf8StreamDecoderTest : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(Utf8StreamDecoderTest, DecodesChunkedBytes) {
  Utf8StreamDecoder decoder;
  std::string text;
  // One decoder sees the chunks in turn and keeps the start of a split character between calls;
  // finish() turns a start that never got its rest into one replacement character.
  for (const std::string& chunk : GetParam().chunks) text += decoder.decode(bytesOf(chunk));
  text += decoder.finish();
  EXPECT_EQ(text, GetParam().text);
}

const std::string kReplacement = "\xEF\xBF\xBD";

// A valid but cut-off start counts as one error: E2 82 before x gives one replacement. In ED A0 80
// and E0 80 AF the second byte already cannot follow the first, so each of the three bytes is
// replaced separately.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8StreamDecoderTest,
    ::testing::Values(DecoderCase{"Ascii", {"abc", "def"}, "abcdef"},
                      DecoderCase{"TwoByteSplitOverTwo", {"a\xC3", "\xA9z"}, "a\xC3\xA9z"},
                      DecoderCase{"FourByteSplitOverThree", {"\xF0\x9F", "\x98", "\x80!"}, "\xF0\x9F\x98\x80!"},
                      DecoderCase{"ThreeByteOneByteAtATime", {"\xE2", "\x82", "\xAC"}, "\xE2\x82\xAC"},
                      DecoderCase{"StrayContinuation", {"a\x80z"}, "a" + kReplacement + "z"},
                      DecoderCase{"ByteThatNeverLeads", {"\xFF\xC0"}, kReplacement + kReplacement},
                      DecoderCase{"TruncatedThenAscii", {"\xE2\x82", "x"}, kReplacement + "x"},
                      DecoderCase{"Surrogate", {"\xED\xA0\x80"}, kReplacement + kReplacement + kReplacement},
                      DecoderCase{"Overlong", {"\xE0\x80\xAF"}, kReplacement + kReplacement + kReplacement},
                      DecoderCase{"IncompleteAtTheEnd", {"ok\xF0\x9F"}, "ok" + kReplacement}),
    [](const auto& info) { return info.param.name; });

class LogWriterTest : public ::testing::Test {
 protected:
  LogWriterTest()
      : log_(std::make_shared<ContainerLog>(Uuid::random().text(), "app")),
        lines_(runner_.run(log_->subscribe())),
        writer_(log_) {}

  void write(std::string_view text) { writer_.write(bytesOf(text)); }

  // The next `count` lines the log received.
  std::vector<std::string> received(std::size_t count) {
    // The stream and the count are parameters because a lambda's captures live in the closure
    // object, not in the coroutine's frame. A count of 0 returns without waiting, and a log that
    // ends early gives fewer lines.
    return runner_.run([](AsyncStream<std::string>& lines, std::size_t count) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> result;
      while (result.size() < count) {
        auto line = co_await lines.next();
        if (!line) break;
        result.push_back(std::move(*line));
      }
      co_return result;
    }(lines_, count));
  }

  // Flushes the writer and returns every line the log got since the last
  // call: a marker line written last comes after them.
  std::vector<std::string> flushed() {
    // Closing first logs the unterminated rest as a line of its own; otherwise the marker would be
    // joined to that rest and not be recognised.
    writer_.close();
    writer_.write(bytesOf("--marker--\n"));
    std::vector<std::string> lines;
    for (;;) {
      auto next = received(1);
      if (next.empty() || next.front() == "--marker--") return lines;
      lines.push_back(next.front());
    }
  }

  // Members are initialised in the order of declaration: the runner must exist before it can run
  // the subscription, and the subscription is made before the writer, so no test line is written
  // ahead of it.
  CoroutineRunner runner_;
  std::shared_ptr<ContainerLog> log_;
  AsyncStream<std::string> lines_;
  LogWriter writer_;
};

struct SplitCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  // What stays buffered until the writer is closed.
  std::string remainder;
};

std::ostream& operator<<(std::ostream& out, const SplitCase& value) { return out << value.name; }

class LogWriterSplitTest : public LogWriterTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(LogWriterSplitTest, LogsTheCompleteLines) {
  for (const std::string& chunk : GetParam().chunks) write(chunk);
  // The complete lines are taken before flushed() closes the writer, which shows that they did not
  // need the close. A line too many would turn up in front of the remainder.
  EXPECT_EQ(received(GetParam().lines.size()), GetParam().lines);
  const std::vector<std::string> remainder =
      GetParam().remainder.empty() ? std::vector<std::string>{} : std::vector<std::string>{GetParam().remainder};
  EXPECT_EQ(flushed(), remainder);
}

// In CrLfEndsALine the first write ends between the two characters, so whether the carriage return
// after "two" is text or part of a line end depends on the next chunk. The literal with \xFF is
// split in two because the hex escape would otherwise take the b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogWriterSplitTest,
    ::testing::Values(SplitCase{"LineOverTwoChunks", {"ab", "c\nd"}, {"abc"}, "d"},
                      SplitCase{"EmptyLinesDropped", {"x\n\ny\n"}, {"x", "y"}, ""},
                      SplitCase{"LoneLineFeed", {"\n"}, {}, ""},
                      SplitCase{"CrLfEndsALine", {"one\r\ntwo\r", "\nthree\r\n"}, {"one", "two", "three"}, ""},
                      SplitCase{"LoneCarriageReturnIsText", {"50%\r100%\n"}, {"50%\r100%"}, ""},
                      SplitCase{"CharacterSplitOverTwoChunks", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}, ""},
                      SplitCase{"CharacterSplitOverThreeChunks", {"\xF0\x9F", "\x98", "\x80 ok\n"}, {"\xF0\x9F\x98\x80 ok"}, ""},
                      SplitCase{"InvalidBytesBecomeReplacement", {"a\xFF" "b\n"}, {"a\xEF\xBF\xBD" "b"}, ""},
                      SplitCase{"IncompleteCharacterAtClose", {"end\xE2\x82"}, {}, "end\xEF\xBF\xBD"},
                      SplitCase{"TextWithoutLineEnd", {"partial"}, {}, "partial"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LogWriterTest, CloseTwiceLogsTheRemainderOnceAndTheWriterGoesOn) {
  write("rest");
  writer_.close();
  writer_.close();
  write("later\n");
  EXPECT_EQ(flushed(), (std::vector<std::string>{"rest", "later"}));
}

TEST_F(LogWriterTest, TenThousandLinesArriveInOrder) {
  std::vector<std::string> expected;
  for (int i = 0; i < 10000; ++i) {
    expected.push_back("line " + std::to_string(i));
    write(expected.back() + "\n");
  }
  EXPECT_EQ(received(expected.size()), expected);
}

TEST_F(LogWriterTest, TwoStreamsWrittenAtOnceKeepEachChunkWhole) {
  constexpr int kLinesPerStream = 2000;
  auto produce = [this](const std::string& prefix) {
    for (int i = 0; i < kLinesPerStream; ++i) write(prefix + std::to_string(i) + "\n");
  };
  std::thread out(produce, "out ");
  std::thread err(produce, "err ");
  out.join();
  err.join();

  const std::vector<std::string> lines = received(2 * kLinesPerStream);
  ASSERT_EQ(lines.size(), 2u * kLinesPerStream);
  // The two streams may interleave in any way, but within each the numbers have to rise by one; a
  // chunk torn apart by the other thread would not match its counter.
  int nextOut = 0;
  int nextErr = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("out ")) {
      EXPECT_EQ(line, "out " + std::to_string(nextOut++));
    } else {
      EXPECT_EQ(line, "err " + std::to_string(nextErr++));
    }
  }
}

// A writer of two output streams ends its log once both have closed, or once
// the writer goes (its container never ran), after every line written
// before, the unterminated last one included; the close of one stream alone
// ends nothing.
TEST(LogWriterEndTest, TheLastStreamsCloseOrTheWritersEndEndsTheLogAfterEveryLine) {
  struct Case {
    std::string name;
    // With 1, only the first stream is closed, and leaving the inner block destroys the writer,
    // which then has to log "err 2" and end the log.
    int closes;
  };
  for (const Case& c : {Case{"both streams close", 2}, Case{"the writer goes first", 1}}) {
    SCOPED_TRACE(c.name);
    CoroutineRunner runner;
    const auto log = std::make_shared<ContainerLog>(Uuid::random().text(), "app");
    AsyncStream<std::string> lines = runner.run(log->subscribe());
    {
      LogWriter writer(log, 2);
      writer.write(bytesOf("out 1\n"));
      writer.close();
      writer.write(bytesOf("err 1\nerr 2"));
      if (c.closes == 2) writer.close();
    }
    auto drained = asio::co_spawn(runner.context(), testing::drainStream(lines), asio::use_future);
    if (drained.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the log did not end";
      // Cancelling the subscription lets the drain end, so that get() below returns and the
      // failure is reported instead of the test hanging.
      lines.cancel();
    }
    EXPECT_EQ(drained.get(), (std::vector<std::string>{"out 1", "err 1", "err 2"}));
  }
}

// The line is `unit` repeated, then `end`: made by the test that writes it,
// since every process of this program builds all cases' values at its start.
struct LongLineCase {
  std::string name;
  std::string unit;
  std::size_t times;
  std::string end;
  // How many bytes each write carries.
  std::size_t chunkSize;
  std::vector<std::size_t> pieceSizes;

  std::string text() const {
    std::string text;
    text.reserve(unit.size() * times + end.size());
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text + end;
  }
};

std::ostream& operator<<(std::ostream& out, const LongLineCase& value) { return out << value.name; }

std::vector<std::size_t> sizes(std::size_t count, std::size_t size, std::vector<std::size_t> rest = {}) {
  std::vector<std::size_t> all(count, size);
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

constexpr std::size_t kPiece = LogWriter::kMaxLineBytes;

class LogWriterLongLineTest : public LogWriterTest, public ::testing::WithParamInterface<LongLineCase> {};

// Every piece ends on a character, none is longer than the bound, and
// together they are the line.
TEST_P(LogWriterLongLineTest, ArrivesInPieces) {
  const std::string line = GetParam().text();
  const std::string_view text = line;
  // The cut is by bytes, so writes of 4096 bytes split three-byte characters: 4096 is 3 * 1365 +
  // 1. substr shortens the last write to what is left.
  for (std::size_t at = 0; at < text.size(); at += GetParam().chunkSize) write(text.substr(at, GetParam().chunkSize));
  const std::vector<std::string> pieces = flushed();
  std::vector<std::size_t> pieceSizes;
  std::string joined;
  for (const std::string& piece : pieces) {
    pieceSizes.push_back(piece.size());
    joined += piece;
  }
  EXPECT_EQ(pieceSizes, GetParam().pieceSizes);
  std::string expected(text);
  std::erase(expected, '\n');
  if (expected.ends_with('\r')) expected.pop_back();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of up to a megabyte.
  EXPECT_TRUE(joined == expected);
}

// A megabyte in 16 pieces means a kPiece of 65536 bytes. Three-byte characters fill only 65535 of
// them, so 150000 - 2 * 65535 leaves a last piece of 18930. A line end right after a full piece
// adds no empty piece, and a carriage return and line feed do not push a line of exactly kPiece
// over the bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogWriterLongLineTest,
    ::testing::Values(LongLineCase{"MegabyteLine", "x", 1 << 20, "\n", 64 * 1024, sizes(16, kPiece)},
                      LongLineCase{"MegabyteWithoutLineEnd", "y", 1 << 20, "", 64 * 1024, sizes(16, kPiece)},
                      LongLineCase{"ThreeByteCharactersCutBetweenThem", "\xE2\x82\xAC", 50000, "\n", 4096,
                                   sizes(2, kPiece - 1, {150000 - 2 * (kPiece - 1)})},
                      LongLineCase{"OneByteAtATime", "z", kPiece + 10, "\n", 1, sizes(1, kPiece, {10})},
                      LongLineCase{"ExactlyTheBound", "a", kPiece, "\r\n", 1000, sizes(1, kPiece)},
                      LongLineCase{"OneByteOver", "b", kPiece + 1, "\n", 64 * 1024, sizes(1, kPiece, {1})}),
    [](const auto& info) { return info.param.name; });

// Lines of `lineCount` numbered lines, packed into writes of at most 64 KiB
// as the runtime's pump reads them.
struct Flood {
  std::vector<std::string> lines;
  std::vector<std::string> chunks;
  // The most any one chunk costs the writer once cut into lines.
  std::size_t largestChunkCost = 0;
};

Flood floodOf(std::size_t lineCount) {
  Flood flood;
  std::string chunk;
  std::size_t chunkCost = 0;
  for (std::size_t i = 0; i < lineCount; ++i) {
    flood.lines.push_back("line " + std::to_string(i) + " of the flood");
    // A line and its line feed have to fit as a whole; otherwise the chunk is stored and a new one
    // begins. So no line spans two chunks, and a chunk's cost covers whole lines.
    if (chunk.size() + flood.lines.back().size() + 1 > 64 * 1024) {
      flood.chunks.push_back(std::exchange(chunk, std::string()));
      flood.largestChunkCost = std::max(flood.largestChunkCost, std::exchange(chunkCost, 0));
    }
    chunk += flood.lines.back() + "\n";
    chunkCost += sizeof(std::string) + flood.lines.back().size();
  }
  flood.chunks.push_back(chunk);
  flood.largestChunkCost = std::max(flood.largestChunkCost, chunkCost);
  return flood;
}

TEST(LogWriterBacklogTest, AProducerFasterThanTheLogWaitsWithABoundedBacklogAndLosesNoLine) {
  // About 10 MB of lines, ten times the bound.
  const Flood flood = floodOf(400000);
  std::promise<void> diskReady;
  const std::shared_future<void> disk = diskReady.get_future().share();
  std::mutex mutex;
  std::vector<std::string> logged;
  LogWriter writer([&](std::vector<std::string> lines) -> asio::awaitable<void> {
    // A disk that takes nothing until the test lets it.
    disk.wait();
    const std::lock_guard lock(mutex);
    logged.insert(logged.end(), lines.begin(), lines.end());
    co_return;
  });
  std::atomic<bool> produced = false;
  std::thread producer([&] {
    for (const std::string& chunk : flood.chunks) writer.write(bytesOf(chunk));
    produced = true;
  });

  // `produced` ends the wait early if the producer was never held back. These checks do not leave
  // the test on failure, since destroying a std::thread that is still joinable ends the process.
  EXPECT_TRUE(wire::testing::eventually([&] { return writer.backlog().waitingWriters == 1 || produced; }));
  EXPECT_FALSE(produced) << "the producer never waited";
  // A write may be let in just below the bound and then add its whole chunk, so the backlog can
  // pass the bound by one chunk's cost.
  EXPECT_LE(writer.backlog().bytes, LogWriter::kMaxBacklogBytes + flood.largestChunkCost);

  diskReady.set_value();
  producer.join();
  writer.close();
  // Lines can still be on their way to the sink after write() has returned, so the test waits for
  // an empty backlog before it looks at `logged`.
  EXPECT_TRUE(wire::testing::eventually([&] { return writer.backlog().bytes == 0; }));
  const std::lock_guard lock(mutex);
  EXPECT_TRUE(logged == flood.lines) << logged.size() << " of " << flood.lines.size() << " lines logged";
}

}  // namespace
}  // namespace mirn
