#include "logic/cmsg.h"

namespace mirn {

cmsghdr* mirn_cmsg_firsthdr(msghdr* message) { return CMSG_FIRSTHDR(message); }

unsigned char* mirn_cmsg_data(cmsghdr* header) { return CMSG_DATA(header); }

std::size_t mirn_cmsg_space(std::size_t length) { return CMSG_SPACE(length); }

std::size_t mirn_cmsg_len(std::size_t length) { return CMSG_LEN(length); }

}  // namespace mirn
