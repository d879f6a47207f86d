#pragma once

#include <memory>
#include <string>

namespace tindrel::core {
class ChildProcess;
}

namespace tindrel::testing {

// A private virtual X server (Xvfb) for window tests. It picks a free display number itself and
// is ready when the constructor returns; the destructor stops it by its process id.
class VirtualXServer {
public:
    explicit VirtualXServer(const std::string& screen = "1280x800x24");
    ~VirtualXServer();
    VirtualXServer(const VirtualXServer&) = delete;
    VirtualXServer& operator=(const VirtualXServer&) = delete;

    // ":N", the value for DISPLAY.
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<core::ChildProcess> process_;
    std::string display_;
};

}  // namespace tindrel::testing
