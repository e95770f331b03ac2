// gRPC runs the callbacks of every channel on one completion queue that it
// shares across the process, with threads of its own. It makes that queue
// when its first user appears and tears it down, joining its threads, when
// the last user goes, then makes a new one for the next user. With channels
// coming and going while callbacks run (a client that drops a lost
// connection, its calls ending on the old channel), that cycle crashes
// gRPC 1.51: a reference count of the queue falls below zero in one of its
// threads. Holding one user for the whole process keeps the queue alive.
#pragma once

namespace mirn::wire {

// Makes the process hold the shared callback queue for good. Cheap after the
// first call; every client call start runs it.
void holdCallbackQueue();

}  // namespace mirn::wire
