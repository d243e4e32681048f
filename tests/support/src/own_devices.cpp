#include <test_support/own_devices.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

full_device_t::full_device_t() : path_(dir_.file("full"))
{
    if (::mknod(path_.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0) {
        why_ = "no full device node can be made (mknod " + path_ + "): " + std::strerror(errno);
        return;
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        why_ = "the full device node " + path_ +
            " cannot be opened (a file system mounted nodev?): " + std::strerror(errno);
        return;
    }
    const ssize_t written = ::write(fd, "x", 1);
    const int error = errno;
    ::close(fd);
    if (written >= 0 || error != ENOSPC)
        why_ = "the node " + path_ + " is not a full device: a write gave " +
            (written >= 0 ? std::to_string(written) : std::string(std::strerror(error)));
}

bool private_mount_namespace()
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

} // namespace test_support
