/*
 * Turns a list of TarEntry values into the bytes of a tar archive, optionally compressed, with
 * libarchive writing into a string through a callback. writeTar sets the format and filter, opens
 * the writer, then writes a header and any data for each entry in the order given. Paths and link
 * targets are passed on unchanged, so names with ".." or a leading slash are possible. The small
 * functions at the end fill in entries of the common kinds.
 */
#include "registry/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>

namespace mirn::testing {

namespace {

struct WriterDeleter {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

la_ssize_t appendTo(archive*, void* user, const void* bytes, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), length);
  // Returning the full length tells libarchive that every byte was taken.
  return static_cast<la_ssize_t>(length);
}

void check(archive* writer, int result) {
  // Warnings throw too, since anything other than ARCHIVE_OK counts as a failure.
  if (result != ARCHIVE_OK) throw std::runtime_error(std::string("libarchive: ") + archive_error_string(writer));
}

}  // namespace

std::string writeTar(const std::vector<TarEntry>& entries, TarCompression compression) {
  std::string output;
  const std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
  check(writer.get(), archive_write_set_format_pax_restricted(writer.get()));
  if (compression == TarCompression::gzip) check(writer.get(), archive_write_add_filter_gzip(writer.get()));
  if (compression == TarCompression::zstd) check(writer.get(), archive_write_add_filter_zstd(writer.get()));
  // A last block size of 1 leaves the end of the output without padding up to a full block.
  check(writer.get(), archive_write_set_bytes_in_last_block(writer.get(), 1));
  // `output` is declared before `writer` and so outlives it, which matters if an exception leaves
  // archive_write_free to flush what remains.
  check(writer.get(), archive_write_open(writer.get(), &output, nullptr, appendTo, nullptr));
  for (const auto& spec : entries) {
    const std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), spec.path.c_str());
    archive_entry_set_uid(entry.get(), spec.uid);
    archive_entry_set_gid(entry.get(), spec.gid);
    archive_entry_set_perm(entry.get(), spec.mode);
    // One fixed time for all entries, so it does not depend on when the tests run.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (spec.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size goes into the header, so it has to be set before archive_write_header.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(spec.content.size()));
        break;
      case TarEntry::Kind::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), spec.linkTarget.c_str());
        break;
      case TarEntry::Kind::hardlink:
        // Marked as a regular file, with the target making it a link; no size is set, as no data
        // follows.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), spec.linkTarget.c_str());
        break;
      case TarEntry::Kind::characterDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), makedev(spec.deviceMajor, spec.deviceMinor));
        break;
      case TarEntry::Kind::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    for (const auto& [key, value] : spec.xattrs) {
      // The value is passed with its length, so it may contain zero bytes.
      archive_entry_xattr_add_entry(entry.get(), key.c_str(), value.data(), value.size());
    }
    check(writer.get(), archive_write_header(writer.get(), entry.get()));
    if (spec.kind == TarEntry::Kind::file && !spec.content.empty()) {
      // This call returns a byte count rather than ARCHIVE_OK, so only a negative result is a
      // failure; passing ARCHIVE_FATAL to check() then throws with libarchive's message.
      if (archive_write_data(writer.get(), spec.content.data(), spec.content.size()) < 0) {
        check(writer.get(), ARCHIVE_FATAL);
      }
    }
  }
  // Closing here flushes the compressor and the end of the archive into `output` before it is
  // returned, and lets a failure throw; the deleter ignores errors.
  check(writer.get(), archive_write_close(writer.get()));
  return output;
}

TarEntry file(std::string path, std::string content, unsigned mode) {
  TarEntry entry;
  entry.path = std::move(path);
  entry.content = std::move(content);
  entry.mode = mode;
  return entry;
}

TarEntry folder(std::string path, unsigned mode) {
  TarEntry entry;
  entry.path = std::move(path);
  entry.kind = TarEntry::Kind::folder;
  entry.mode = mode;
  return entry;
}

TarEntry symlink(std::string path, std::string target) {
  TarEntry entry;
  entry.path = std::move(path);
  entry.kind = TarEntry::Kind::symlink;
  entry.linkTarget = std::move(target);
  // Linux shows symbolic links with mode 0777.
  entry.mode = 0777;
  return entry;
}

}  // namespace mirn::testing
