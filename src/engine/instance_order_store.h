// The order in which the user wants the instances shown: a list of instance
// ids kept in `mirn-order.json` in the data root, reached from the root's
// descriptor (never through a link put in the root's place), and the rule
// that fits a stored or requested order to the instances that exist.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/own_folder.h"

namespace mirn {

class InstanceOrderStore {
 public:
  static constexpr const char* kFileName = "mirn-order.json";

  // Writes the order file's whole content, the file `name` of `folder`;
  // throws when it cannot.
  using FileWriter = std::function<void(const OwnFolder& folder, const std::string& name, std::string_view)>;

  // Atomically (a link or FIFO at the name is replaced, never opened).
  static void writeOrderFile(const OwnFolder& folder, const std::string& name, std::string_view contents);

  // Removes the temporary files that saves cut short by a killed engine left
  // beside the order file. `writeFile` writes every save; tests hold saves
  // with it.
  explicit InstanceOrderStore(OwnFolder dataRoot, FileWriter writeFile = writeOrderFile);

  std::filesystem::path filePath() const { return dataRoot_.pathOf(kFileName); }

  // The stored ids; empty when the file is missing, unreadable or not a JSON
  // array of texts. Throws NotRegularFileError when it is there but is no
  // regular file, which is never read: a FIFO would block, and the save over
  // it would lose what stands there.
  std::vector<std::string> load() const;
  // Writes the ids as a compact JSON array, atomically. Throws the file
  // system's error, leaving the old file as it was.
  void save(const std::vector<std::string>& ids) const;

  // The ids of `persisted` that are in `actual`, each once at its first
  // position, then the other ids of `actual` in ascending order.
  static std::vector<std::string> reconcile(const std::vector<std::string>& persisted,
                                            const std::set<std::string>& actual);

 private:
  OwnFolder dataRoot_;
  FileWriter writeFile_;
  mutable std::mutex fileAccess_;
};

}  // namespace mirn
