// The order in which the user wants the instances shown: a list of instance
// ids kept in `mirn-order.json` in the data root, and the rule that fits a
// stored or requested order to the instances that exist.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace mirn {

class InstanceOrderStore {
 public:
  // Touches no file.
  explicit InstanceOrderStore(const std::filesystem::path& appRoot) : filePath_(appRoot / "mirn-order.json") {}

  const std::filesystem::path& filePath() const { return filePath_; }

  // The stored ids; empty when the file is missing, unreadable or not a JSON
  // array of texts.
  std::vector<std::string> load() const;
  // Writes the ids as a compact JSON array, atomically. Throws the file
  // system's error, leaving the old file as it was.
  void save(const std::vector<std::string>& ids) const;

  // The ids of `persisted` that are in `actual`, each once at its first
  // position, then the other ids of `actual` in ascending order.
  static std::vector<std::string> reconcile(const std::vector<std::string>& persisted,
                                            const std::set<std::string>& actual);

 private:
  std::filesystem::path filePath_;
  mutable std::mutex fileAccess_;
};

}  // namespace mirn
