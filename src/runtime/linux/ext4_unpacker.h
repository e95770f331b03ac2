// Makes an ext4 filesystem image of an image's layers: the layers are applied
// to a staging folder beside the destination, then `mke2fs -d` copies that
// folder into a sparse file of the device size. The staging folder is 0700
// (only the engine's user reaches what the image holds) and goes on every
// path. The staging folder and the file are made from the destination
// folder's descriptor, and mke2fs is handed both as descriptors it inherits
// (/proc/self/fd/N), so a link put in place of a folder above them is never
// followed. Needs root for owners and device nodes.
#pragma once

#include <cstdint>
#include <filesystem>

#include "runtime/image.h"

namespace mirn::runtime {

class Ext4Unpacker final : public Unpacker {
 public:
  explicit Ext4Unpacker(std::uint64_t deviceSize);

  // A stop ends the layers' apply between two entries, and mke2fs by killing
  // it.
  void unpack(const ImageRecord& record, const Platform& platform, const OwnFolder& folder, const std::string& name,
              std::stop_token stop = {}) override;

 private:
  std::uint64_t deviceSize_;
};

}  // namespace mirn::runtime
