#include "platform/standard_output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

namespace mirn {

namespace {

// 0 until a write fails for another reason than EPIPE; then its error.
std::atomic<int> firstFailure = 0;
std::atomic<bool> stdoutReaderGone = false;
std::atomic<bool> stderrReaderGone = false;

// Writes everything; 0, or the error that stopped it.
int writeWhole(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that takes nothing and says nothing has no reason to take more.
    if (written <= 0) return written < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

void noteFailure(int descriptor, int error) {
  if (error == EPIPE) {
    noteReaderGone(descriptor);
    return;
  }
  int none = 0;
  firstFailure.compare_exchange_strong(none, error);
}

// A stream buffer over a descriptor of the tool's own standard streams.
// What is buffered is given up before it is written, so a failed write is
// neither retried nor written twice, and nothing is left for a later flush.
// Without a buffer every insertion is written before it returns.
class DescriptorBuffer final : public std::streambuf {
 public:
  DescriptorBuffer(int descriptor, std::size_t size, bool byLine)
      : descriptor_(descriptor), buffer_(size), byLine_(byLine) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

 protected:
  int_type overflow(int_type character) override {
    if (traits_type::eq_int_type(character, traits_type::eof())) {
      writeBuffered();
      return traits_type::not_eof(character);
    }
    const char byte = traits_type::to_char_type(character);
    if (buffer_.empty()) {
      write(std::string_view(&byte, 1));
      return character;
    }
    if (pptr() == epptr()) writeBuffered();
    *pptr() = byte;
    pbump(1);
    if (byLine_ && byte == '\n') writeBuffered();
    return character;
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const auto size = static_cast<std::size_t>(count);
    if (size < static_cast<std::size_t>(epptr() - pptr())) {
      std::memcpy(pptr(), data, size);
      pbump(static_cast<int>(count));
    } else {
      // More than the room left: what is buffered, then the rest at once.
      writeBuffered();
      write(std::string_view(data, size));
    }
    if (byLine_ && std::memchr(data, '\n', size) != nullptr) writeBuffered();
    return count;
  }

  int sync() override {
    writeBuffered();
    return 0;
  }

 private:
  void writeBuffered() {
    const std::string_view buffered(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    write(buffered);
  }

  void write(std::string_view bytes) {
    if (bytes.empty()) return;
    const int error = writeWhole(descriptor_, bytes);
    if (error == 0) return;
    noteFailure(descriptor_, error);
    if (error != EPIPE) throw OutputWriteError(error);
  }

  int descriptor_;
  std::vector<char> buffer_;
  bool byLine_;
};

}  // namespace

OutputWriteError::OutputWriteError(int error)
    : std::ios_base::failure("write error", std::error_code(error, std::generic_category())) {}

void useStandardOutputs() {
  // Never destroyed: a stream may be flushed as the process ends.
  static auto* const output = new DescriptorBuffer(STDOUT_FILENO, 16 * 1024, ::isatty(STDOUT_FILENO) == 1);
  // Unbuffered: std::cerr's unitbuf flushes in the destructor of each
  // insertion's sentry, which cannot pass a failed write on (the process
  // would abort), so it must find nothing to write.
  static auto* const error = new DescriptorBuffer(STDERR_FILENO, 0, false);
  std::cout.rdbuf(output);
  std::cerr.rdbuf(error);
  // Those who write an error flush std::cout first themselves; tied, a
  // std::cout whose write failed would make every later error fail as well.
  std::cerr.tie(nullptr);
  // A failure inside the buffer leaves the stream bad; with badbit among the
  // exceptions the stream passes the buffer's own error on.
  std::cout.exceptions(std::ios::badbit);
  std::cerr.exceptions(std::ios::badbit);
}

void useStandardOutputWithoutThrowing() {
  // Never destroyed, as above.
  static auto* const output = new DescriptorBuffer(STDOUT_FILENO, 16 * 1024, ::isatty(STDOUT_FILENO) == 1);
  std::cout.rdbuf(output);
}

bool writeOutput(int descriptor, std::string_view bytes) {
  const int error = writeWhole(descriptor, bytes);
  if (error != 0) noteFailure(descriptor, error);
  errno = error;
  return error == 0;
}

void noteReaderGone(int descriptor) { (descriptor == STDERR_FILENO ? stderrReaderGone : stdoutReaderGone) = true; }

bool readerHasGone(int descriptor) { return descriptor == STDERR_FILENO ? stderrReaderGone : stdoutReaderGone; }

std::optional<int> outputFailure() {
  const int error = firstFailure;
  if (error == 0) return std::nullopt;
  return error;
}

bool reportOutputFailure(std::string_view program) {
  const std::optional<int> error = outputFailure();
  if (!error) return false;
  writeOutput(STDERR_FILENO, std::string(program) + ": write error: " + std::strerror(*error) + "\n");
  return true;
}

bool isOutputFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::ios_base::failure&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace mirn
