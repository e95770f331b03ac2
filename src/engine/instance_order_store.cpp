#include "engine/instance_order_store.h"

#include <exception>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/file_contents.h"
#include "platform/json_coding.h"

namespace mirn {

namespace {

constexpr DateStrategy kNoDates = DateStrategy::iso8601;
// Ids of 36 characters: room for hundreds of thousands of instances.
constexpr std::size_t kMaxOrderFileBytes = 16 * 1024 * 1024;

}  // namespace

void InstanceOrderStore::writeOrderFile(const OwnFolder& folder, const std::string& name, std::string_view contents) {
  folder.writeFile(name, contents);
}

InstanceOrderStore::InstanceOrderStore(OwnFolder dataRoot, FileWriter writeFile)
    : dataRoot_(std::move(dataRoot)), writeFile_(std::move(writeFile)) {
  removeAbandonedTemporaryFilesIn(dataRoot_.fd(), kFileName);
}

std::vector<std::string> InstanceOrderStore::load() const {
  const std::lock_guard lock(fileAccess_);
  try {
    return decodeJson<std::vector<std::string>>(dataRoot_.readFile(kFileName, kMaxOrderFileBytes), kNoDates);
  } catch (const NotRegularFileError&) {
    throw;
  } catch (const std::exception&) {
    return {};
  }
}

void InstanceOrderStore::save(const std::vector<std::string>& ids) const {
  const std::lock_guard lock(fileAccess_);
  writeFile_(dataRoot_, kFileName, encodeJson(ids, kNoDates));
}

std::vector<std::string> InstanceOrderStore::reconcile(const std::vector<std::string>& persisted,
                                                       const std::set<std::string>& actual) {
  std::vector<std::string> order;
  std::set<std::string> placed;
  for (const std::string& id : persisted) {
    // A client may send an id twice; the order lists each instance once.
    if (actual.contains(id) && placed.insert(id).second) order.push_back(id);
  }
  // std::set iterates in byte order, the plain text order.
  for (const std::string& id : actual) {
    if (!placed.contains(id)) order.push_back(id);
  }
  return order;
}

}  // namespace mirn
