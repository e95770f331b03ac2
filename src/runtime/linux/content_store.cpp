#include "runtime/linux/content_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/file_contents.h"
#include "platform/uuid.h"
#include "runtime/errors.h"

namespace mirn::runtime {

namespace {

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

ContentStore::ContentStore(std::filesystem::path root) : root_(std::move(root)) {
  std::filesystem::create_directories(root_ / "blobs" / "sha256");
  std::filesystem::create_directories(root_ / "ingest");
}

std::filesystem::path ContentStore::blobPath(std::string_view digest) const {
  const auto parsed = parseDigest(digest);
  return blobRoot() / parsed.algorithm / parsed.hex;
}

bool ContentStore::contains(std::string_view digest) const { return std::filesystem::exists(blobPath(digest)); }

std::string ContentStore::read(std::string_view digest, std::size_t limit) const {
  std::optional<std::string> bytes;
  try {
    bytes = readFileUpTo(blobPath(digest), limit);
  } catch (const std::filesystem::filesystem_error& error) {
    if (error.code() != std::errc::no_such_file_or_directory) throw;
    throw RuntimeError(RuntimeErrorCode::notFound, "Content " + std::string(digest) + " not found");
  }
  if (!bytes) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument,
                       "Content " + std::string(digest) + " is larger than " + std::to_string(limit) + " bytes");
  }
  return std::move(*bytes);
}

void ContentStore::write(std::string_view bytes, std::string_view expectedDigest, std::int64_t expectedSize) {
  Ingest ingest(*this, Descriptor{"", std::string(expectedDigest),
                                  expectedSize < 0 ? static_cast<std::int64_t>(bytes.size()) : expectedSize});
  if (!ingest.append(bytes)) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "Content " + std::string(expectedDigest) + " is larger than its size");
  }
  ingest.commit();
}

ContentStore::Ingest::Ingest(const ContentStore& store, Descriptor expected)
    : store_(store), expected_(std::move(expected)) {
  parseDigest(expected_.digest);
  partial_ = store_.root() / "ingest" / Uuid::random().text();
  fd_ = UniqueFd(::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "Cannot create " + partial_.string());
  // Held while the download runs: the engine's start sweeps what no pull
  // holds out of ingest/.
  if (::flock(fd_.get(), LOCK_EX) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot lock " + partial_.string());
  }
}

ContentStore::Ingest::~Ingest() {
  if (!committed_) {
    std::error_code ignored;
    std::filesystem::remove(partial_, ignored);
  }
}

bool ContentStore::Ingest::append(std::string_view bytes) {
  if (received_ + static_cast<std::int64_t>(bytes.size()) > expected_.size) return false;
  writeAll(fd_.get(), bytes, partial_);
  hash_.update(bytes);
  received_ += static_cast<std::int64_t>(bytes.size());
  return true;
}

void ContentStore::Ingest::commit() {
  if (received_ != expected_.size) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument,
                       "Content " + expected_.digest + " has " + std::to_string(received_) + " bytes, expected " +
                           std::to_string(expected_.size));
  }
  const auto actual = hash_.digest();
  if (actual != expected_.digest) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument,
                       "Digest mismatch: expected " + expected_.digest + ", got " + actual);
  }
  if (::fsync(fd_.get()) != 0) throw std::system_error(errno, std::generic_category(), "Cannot sync " + partial_.string());
  fd_.reset();
  std::filesystem::rename(partial_, store_.blobPath(expected_.digest));
  committed_ = true;
}

}  // namespace mirn::runtime
