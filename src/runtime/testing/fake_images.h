// Test doubles of the image store and the unpacker: preloaded records,
// scripted outcomes per reference, every call recorded, gates to hold calls.
#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/image.h"
#include "runtime/testing/gate.h"

namespace mirn::runtime::testing {

// Which platforms a made-up record's index offers.
enum class IndexPlatforms { host, otherOnly, none };

// A record whose index offers `platforms`; its manifest digest is derived
// from `seed`, so records made with one seed share a snapshot key.
ImageRecord makeRecord(const std::string& reference, IndexPlatforms platforms = IndexPlatforms::host,
                       const std::string& seed = "");

struct PullCall {
  std::string reference;
  std::optional<Platform> platform;
  bool insecure = false;
  int maxConcurrentDownloads = 0;
};

struct TagCall {
  std::string existing;
  std::string newReference;
};

class FakeImageStore final : public ImageStore {
 public:
  // A record `get` finds and `pull` returns.
  void add(const ImageRecord& record);
  // The next and every later call for `reference` throws `error`.
  void failGet(const std::string& reference, std::exception_ptr error);
  void failPull(const std::string& reference, std::exception_ptr error);
  void failTag(const std::string& newReference, std::exception_ptr error);
  // What a successful pull of a reference without a record stores.
  void setPulledPlatforms(IndexPlatforms platforms);

  ImageRecord get(const std::string& reference) override;
  ImageRecord pull(const std::string& reference, const std::optional<Platform>& platform, bool insecure,
                   const PullProgress& progress = {}, int maxConcurrentDownloads = 3,
                   std::stop_token stop = {}) override;
  ImageRecord tag(const std::string& existing, const std::string& newReference) override;

  std::vector<std::string> getCalls() const;
  std::vector<PullCall> pullCalls() const;
  std::vector<TagCall> tagCalls() const;

  Gate pullGate;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ImageRecord> records_;
  std::map<std::string, std::exception_ptr> getFailures_;
  std::map<std::string, std::exception_ptr> pullFailures_;
  std::map<std::string, std::exception_ptr> tagFailures_;
  IndexPlatforms pulledPlatforms_ = IndexPlatforms::host;
  std::vector<std::string> getCalls_;
  std::vector<PullCall> pullCalls_;
  std::vector<TagCall> tagCalls_;
};

struct UnpackCall {
  std::string reference;
  Platform platform;
  std::filesystem::path destFile;
};

// Writes a small file in place of a filesystem image, or fails as scripted.
// A stop ends an unpack held at the gate, with the real unpacker's error.
class FakeUnpacker final : public Unpacker {
 public:
  // The next unpack throws `error`; queued errors are used in order.
  void failNext(std::exception_ptr error);

  void unpack(const ImageRecord& record, const Platform& platform, const OwnFolder& folder, const std::string& name,
              std::stop_token stop = {}) override;

  std::vector<UnpackCall> calls() const;
  // How many unpacks a stop ended.
  std::size_t stopped() const;

  Gate gate;

 private:
  mutable std::mutex mutex_;
  std::vector<std::exception_ptr> failures_;
  std::vector<UnpackCall> calls_;
  std::size_t stopped_ = 0;
};

}  // namespace mirn::runtime::testing
