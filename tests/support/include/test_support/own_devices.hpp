#pragma once
// Devices and file systems of a test's own, so that no test writes to the host's /dev: a full
// device node made in a temporary folder, and a mount namespace of a child's own in which it may
// mount a file system the host never sees.

#include <test_support/temp_dir.hpp>

#include <string>

namespace test_support {

// A full device (every write fails with ENOSPC), made by mknod (as root) in a fresh temporary
// folder and removed with it at destruction.
class full_device_t {
public:
    full_device_t();
    full_device_t(const full_device_t&) = delete;
    full_device_t& operator=(const full_device_t&) = delete;

    const std::string& path() const { return path_; }
    // True when the node was made and a write to it fails with ENOSPC; otherwise why() says what
    // went wrong (mknod refused, or a folder on a file system mounted nodev).
    bool usable() const { return why_.empty(); }
    const std::string& why() const { return why_; }

private:
    temp_dir_t dir_{"full-device"};
    std::string path_;
    std::string why_;
};

// For a child process of the test's (run_child): moves it into a mount namespace of its own whose
// mounts propagate nowhere, so that what it mounts from then on the host never sees. False, with
// errno set, where that is refused (not root, or no namespaces).
bool private_mount_namespace();

} // namespace test_support
