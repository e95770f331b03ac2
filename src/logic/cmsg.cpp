/*
 * Wraps the control-message macros as plain functions and uses them to turn a message's payload
 * into owning descriptors.
 */
#include "logic/cmsg.h"

#include <cstring>

namespace mirn {

cmsghdr* mirn_cmsg_firsthdr(msghdr* message) { return CMSG_FIRSTHDR(message); }

unsigned char* mirn_cmsg_data(cmsghdr* header) { return CMSG_DATA(header); }

std::size_t mirn_cmsg_space(std::size_t length) { return CMSG_SPACE(length); }

std::size_t mirn_cmsg_len(std::size_t length) { return CMSG_LEN(length); }

std::vector<UniqueFd> mirn_cmsg_take_descriptors(cmsghdr* header) {
  const std::size_t headerBytes = mirn_cmsg_len(0);
  // A length no larger than the header gives zero instead of wrapping around. With four-byte ints,
  // 10 payload bytes give 2 descriptors.
  const std::size_t count = header->cmsg_len > headerBytes ? (header->cmsg_len - headerBytes) / sizeof(int) : 0;
  const unsigned char* payload = mirn_cmsg_data(header);
  std::vector<UniqueFd> fds;
  for (std::size_t index = 0; index < count; ++index) {
    int fd = -1;
    std::memcpy(&fd, payload + index * sizeof(int), sizeof(int));
    fds.emplace_back(fd);
  }
  return fds;
}

}  // namespace mirn
