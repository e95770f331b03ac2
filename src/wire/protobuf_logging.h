#pragma once

namespace mirn::wire {

// Sends the protobuf runtime's own log lines, such as its complaint about
// invalid UTF-8 in a string field, through Logger instead of straight to
// stderr. Each program calls it once at start-up.
void routeProtobufLogging();

}  // namespace mirn::wire
