/*
 * Runs a callback in a network namespace of its own: a helper thread leaves the process's
 * namespace, configures the loopback interface there through ioctl requests on one datagram
 * socket, then calls the body. The caller blocks in join meanwhile, so the two locals the thread
 * writes by reference need no lock.
 */
#include "support/private_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "core/child_process.h"

namespace tindrel::testing {

namespace {

void set_address(int fd, const char* interface, const char* address, unsigned long request) {
    ifreq entry{};
    std::strncpy(entry.ifr_name, interface, IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&entry.ifr_addr);
    in->sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &in->sin_addr) != 1 || ::ioctl(fd, request, &entry) != 0)
        throw std::runtime_error(std::string("private network: cannot set ") + address + ": " +
                                 std::strerror(errno));
}

void bring_up(int fd, const char* interface) {
    ifreq entry{};
    // The entry starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
    // terminated.
    std::strncpy(entry.ifr_name, interface, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &entry) != 0)
        throw std::runtime_error("private network: no loopback interface");
    entry.ifr_flags = static_cast<short>(entry.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &entry) != 0)
        throw std::runtime_error("private network: cannot bring lo up");
}

}  // namespace

bool run_in_private_network(const std::function<void()>& body) {
    bool made = false;
    std::exception_ptr error;
    std::thread runner([&] {
        // The namespace is this thread's alone; threads it starts share it.
        if (::unshare(CLONE_NEWNET) != 0) return;
        // Set before the setup, so false means only that unshare was refused; later failures reach
        // the caller as exceptions.
        made = true;
        try {
            const core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (!fd) throw std::runtime_error("private network: no socket");
            bring_up(fd.get(), "lo");
            // The address has to exist before its netmask can be set.
            set_address(fd.get(), "lo:1", OTHER_HOST_ADDRESS, SIOCSIFADDR);
            set_address(fd.get(), "lo:1", "255.255.255.255", SIOCSIFNETMASK);
            body();
        } catch (...) {
            // An exception that left the thread function would end the whole program.
            error = std::current_exception();
        }
    });
    runner.join();
    if (error) std::rethrow_exception(error);
    return made;
}

}  // namespace tindrel::testing
