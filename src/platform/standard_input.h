// A program started with descriptor 0 closed hands the first descriptor it
// opens (a socket, a pipe, an event) to whatever reads its standard input.
#pragma once

namespace mirn {

// Puts /dev/null in the place of a closed descriptor 0, so that standard
// input ends at once; runs before anything in the process opens a
// descriptor, libraries' initialisers included.
void fillClosedStandardInput();

}  // namespace mirn
