#pragma once

// Another machine for tests, without a network: a thread of its own in a fresh network namespace
// whose loopback interface is up and also holds OTHER_HOST_ADDRESS (an address of the block kept
// for documentation, which no real network uses). Servers started inside listen there, and clients
// inside reach them; nothing leaves the namespace. To the program under test that address is not
// this machine, while 127.0.0.1 still is.

#include <functional>
#include <string>

namespace tindrel::testing {

inline constexpr const char* OTHER_HOST_ADDRESS = "192.0.2.10";

// Runs `body` on a thread inside such a namespace and waits for it; what it throws is thrown here.
// False (and `body` not run) when this process may not make a network namespace.
bool run_in_private_network(const std::function<void()>& body);

}  // namespace tindrel::testing
