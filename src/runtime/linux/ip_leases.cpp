/*
 * Keeps address leases as files whose names are addresses and whose text is "namespace key" and a
 * newline. Leasing claims the first name it can create; releasing and listing read the text back
 * and match its start. No state is held in memory, so leases outlast the process until they are
 * released.
 */
#include "runtime/linux/ip_leases.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/mount_table.h"

namespace mirn::runtime {

IpLeases::IpLeases(std::string folder, std::string engineNamespace)
    : folder_(std::move(folder)), engineNamespace_(std::move(engineNamespace)) {}

// Doesn't look for a lease the key already holds: each successful call takes another address.
std::string IpLeases::lease(const Ipv4Subnet& subnet, const std::string& key) const {
  std::filesystem::create_directories(folder_);
  // This is the broadcast host number, which the loop excludes: a /24 gives 255, so hosts 2 to 254
  // are tried. A /31 or /32 gives 0 and ends in the "no free address" error.
  const std::uint32_t hosts = subnet.prefixLength >= 31 ? 0 : (std::uint32_t{1} << (32 - subnet.prefixLength)) - 1;
  // .0 is the network, .1 the bridge, the last the broadcast address.
  for (std::uint32_t host = 2; host < hosts; ++host) {
    const std::string address = subnet.address(host);
    const std::string path = folder_ + "/" + address;
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid()) {
      // The name is taken, by this engine or another, so the next host is tried.
      if (errno == EEXIST) continue;
      throw RuntimeError(RuntimeErrorCode::internal, "cannot create " + path + ": " + std::strerror(errno));
    }
    const std::string owner = engineNamespace_ + " " + key + "\n";
    if (::write(file.get(), owner.data(), owner.size()) != static_cast<ssize_t>(owner.size())) {
      // Saved first because unlink may overwrite errno. Removing the file keeps a failed write
      // from blocking the address with an incomplete owner.
      const int error = errno;
      ::unlink(path.c_str());
      throw RuntimeError(RuntimeErrorCode::internal, "cannot write " + path + ": " + std::strerror(error));
    }
    return address;
  }
  throw RuntimeError(RuntimeErrorCode::internal, "no free address left in " + subnet.text());
}

bool IpLeases::ownedByThisEngine(const std::string& path) const {
  // The trailing space ends the namespace, so "a" doesn't match a lease of "ab".
  return readTextFile(path).starts_with(engineNamespace_ + " ");
}

void IpLeases::release(const std::string& address) const {
  const std::string path = folder_ + "/" + address;
  if (ownedByThisEngine(path)) ::unlink(path.c_str());
}

std::vector<std::string> IpLeases::releaseWhere(const std::string& ownerPrefix) const {
  std::vector<std::string> released;
  // With the error code, a folder that can't be opened yields no entries instead of throwing.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string path = entry.path().string();
    // An address is reported only once its file is really removed.
    if (readTextFile(path).starts_with(ownerPrefix) && ::unlink(path.c_str()) == 0) {
      released.push_back(entry.path().filename());
    }
  }
  return released;
}

std::vector<std::string> IpLeases::releaseKey(const std::string& key) const {
  // The newline makes the key match whole, so "c1" leaves the lease of "c10" alone.
  return releaseWhere(engineNamespace_ + " " + key + "\n");
}

std::vector<std::string> IpLeases::releaseAll() const { return releaseWhere(engineNamespace_ + " "); }

std::vector<std::string> IpLeases::held() const {
  std::vector<std::string> addresses;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    if (ownedByThisEngine(entry.path().string())) addresses.push_back(entry.path().filename());
  }
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

}  // namespace mirn::runtime
