// A program started with one of its standard streams closed hands the first
// descriptor it opens (a socket, a pipe, an event) to whatever reads its
// standard input or writes its output.
#pragma once

namespace mirn {

// Puts a stand-in in the place of each closed standard stream, so its number
// is never a descriptor the process opens later: /dev/null for input, which
// ends at once, and for output and error /dev/null opened only for reading,
// whose writes fail as a closed descriptor's do (EBADF). Runs before anything
// in the process opens a descriptor, libraries' initialisers included.
void fillClosedStandardStreams();

}  // namespace mirn
