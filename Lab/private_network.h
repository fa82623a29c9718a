// The library broadcasts and looks names up, so whatever tries it out runs in a private network.
#pragma once

namespace lab {

/// Starts this program again under Lab/private-network, unless it is there already.
void enterPrivateNetwork(char** argv);

/// Throws outside a private network: the lab never changes the machine's own.
void requirePrivateNetwork();

}  // namespace lab
