// The control-message macros of <sys/socket.h> as functions, so that code
// that builds and reads descriptor-passing messages calls functions with
// types instead of macros.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <vector>

#include "platform/unique_fd.h"

namespace mirn {

// The first control-message header of `message`, or null when its control
// buffer is shorter than one header.
cmsghdr* mirn_cmsg_firsthdr(msghdr* message);
// The start of the data of the control message `header`.
unsigned char* mirn_cmsg_data(cmsghdr* header);
// Bytes of control buffer that one control message with `length` data bytes takes.
std::size_t mirn_cmsg_space(std::size_t length);
// The length field of one control message with `length` data bytes.
std::size_t mirn_cmsg_len(std::size_t length);
// Takes ownership of the descriptors that the SCM_RIGHTS message `header`
// carries.
std::vector<UniqueFd> mirn_cmsg_take_descriptors(cmsghdr* header);

}  // namespace mirn
