#include "engine/log_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "coroutine_runner.h"
#include "engine/utf8_stream_decoder.h"
#include "platform/uuid.h"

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
  for (const std::string& chunk : GetParam().chunks) text += decoder.decode(bytesOf(chunk));
  text += decoder.finish();
  EXPECT_EQ(text, GetParam().text);
}

const std::string kReplacement = "\xEF\xBF\xBD";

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
    writer_.close();
    writer_.write(bytesOf("--marker--\n"));
    std::vector<std::string> lines;
    for (;;) {
      auto next = received(1);
      if (next.empty() || next.front() == "--marker--") return lines;
      lines.push_back(next.front());
    }
  }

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
  EXPECT_EQ(received(GetParam().lines.size()), GetParam().lines);
  const std::vector<std::string> remainder =
      GetParam().remainder.empty() ? std::vector<std::string>{} : std::vector<std::string>{GetParam().remainder};
  EXPECT_EQ(flushed(), remainder);
}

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

}  // namespace
}  // namespace mirn
