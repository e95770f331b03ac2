// Blobs by digest under one folder: blobs/sha256/<hex> for complete ones,
// ingest/ for downloads in progress, each file held under an exclusive
// flock(2) while it is written (what no download holds is a killed engine's,
// which the engine's start moves aside). A blob appears under its digest
// only after its size and digest were checked, by one rename. Everything
// below the folder is reached from its descriptor, never through a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/own_folder.h"
#include "platform/unique_fd.h"
#include "runtime/linux/sha256.h"
#include "runtime/oci_types.h"

namespace mirn::runtime {

class ContentStore {
 public:
  // Creates the folders when missing; a link in place of one fails naming
  // it.
  explicit ContentStore(OwnFolder root);
  // The same over the folder `root` resolves to.
  explicit ContentStore(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_.path(); }
  // The store's folder, held open: records read their blobs from it
  // (ImageRecord), and its own folders are reached from it.
  const OwnFolder& folder() const { return root_; }
  bool contains(std::string_view digest) const;
  // The blob's bytes; notFound when absent, invalidArgument when it is larger
  // than `limit`, which is then never read whole.
  std::string read(std::string_view digest, std::size_t limit) const;

  // Checks `bytes` against `expected` (digest, and size when not negative)
  // and stores them.
  void write(std::string_view bytes, std::string_view expectedDigest, std::int64_t expectedSize = -1);

  // One blob being written: hashed as it arrives, published by commit().
  // Dropped without commit, its partial file goes.
  class Ingest {
   public:
    Ingest(const ContentStore& store, Descriptor expected);
    ~Ingest();
    Ingest(const Ingest&) = delete;
    Ingest& operator=(const Ingest&) = delete;

    // False (and nothing written) once more bytes came than expected.
    bool append(std::string_view bytes);
    std::int64_t received() const { return received_; }
    // Fails with invalidArgument on a size or digest mismatch.
    void commit();

   private:
    const ContentStore& store_;
    Descriptor expected_;
    // In the store's folder.
    std::string partial_;
    UniqueFd fd_;
    Sha256 hash_;
    std::int64_t received_ = 0;
    bool committed_ = false;
  };

 private:
  OwnFolder root_;
};

}  // namespace mirn::runtime
