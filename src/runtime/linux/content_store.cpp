/*
 * Keeps content as files named by digest below one root folder and lets new content in only
 * through an ingest. An ingest writes to a randomly named partial file, hashing and counting as
 * bytes arrive, and its commit renames that file to the blob's name once size and digest match.
 * Readers therefore look up finished names only. An ingest dropped before its commit removes its
 * partial file.
 */
#include "runtime/linux/content_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/uuid.h"
#include "runtime/errors.h"

namespace mirn::runtime {

namespace {

// One write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the other
// 6. A call interrupted by a signal is repeated.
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

ContentStore::ContentStore(OwnFolder root) : root_(std::move(root)) {
  root_.folder("blobs/sha256", true);
  root_.folder("ingest", true);
}

ContentStore::ContentStore(const std::filesystem::path& root) : ContentStore(OwnFolder::resolve(root)) {}

bool ContentStore::contains(std::string_view digest) const {
  const std::optional<struct stat> status = root_.status(blobFileName(digest));
  // Only a regular file counts, and its bytes are not hashed again here.
  return status && S_ISREG(status->st_mode);
}

std::string ContentStore::read(std::string_view digest, std::size_t limit) const {
  std::optional<std::string> bytes;
  try {
    bytes = root_.readFileIfPresent(blobFileName(digest), limit);
  } catch (const std::system_error& error) {
    // Only the size error is turned into invalidArgument; other system errors pass on unchanged,
    // and a missing blob becomes notFound below.
    if (error.code() != std::errc::file_too_large) throw;
    throw RuntimeError(RuntimeErrorCode::invalidArgument,
                       "Content " + std::string(digest) + " is larger than " + std::to_string(limit) + " bytes");
  }
  if (!bytes) throw RuntimeError(RuntimeErrorCode::notFound, "Content " + std::string(digest) + " not found");
  return std::move(*bytes);
}

void ContentStore::write(std::string_view bytes, std::string_view expectedDigest, std::int64_t expectedSize) {
  // A negative size means the length of `bytes` itself. With an expected size of 10, 12 bytes fail
  // in append and 8 fail in commit.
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
  partial_ = "ingest/" + Uuid::random().text();
  // O_EXCL makes the open fail if the name exists, so two ingests never share a file.
  fd_ = store_.root_.openFile(partial_, O_WRONLY | O_CREAT | O_EXCL);
  // Held while the download runs: the engine's start sweeps what no pull
  // holds out of ingest/.
  if (::flock(fd_.get(), LOCK_EX) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot lock " + store_.root_.pathOf(partial_).string());
  }
}

ContentStore::Ingest::~Ingest() {
  if (committed_) return;
  try {
    store_.root_.removeFile(partial_);
  } catch (const std::exception&) {
    // What stays, the next start's sweep of ingest/ removes.
  }
}

bool ContentStore::Ingest::append(std::string_view bytes) {
  // Checked before anything is written, so a refused chunk leaves the file, hash and count as they
  // were: after 8 of 10 bytes, a chunk of 3 is refused and one of 2 still fits.
  if (received_ + static_cast<std::int64_t>(bytes.size()) > expected_.size) return false;
  writeAll(fd_.get(), bytes, store_.root_.pathOf(partial_));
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
  // The bytes are synced before the rename, so that a crash does not leave the final name on
  // content that never reached the disk.
  if (::fsync(fd_.get()) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot sync " + store_.root_.pathOf(partial_).string());
  }
  fd_.reset();
  store_.root_.rename(partial_, blobFileName(expected_.digest));
  // Set only after the rename succeeded; on an earlier throw the destructor still removes the
  // partial file.
  committed_ = true;
}

}  // namespace mirn::runtime
