#pragma once

// What this machine can give a test beyond files and processes. A container
// or a chroot may have no /dev/pts, and loop devices need a kernel module, the
// device nodes and the privilege to attach them. Each probe returns why the
// machine cannot (for GTEST_SKIP) or nothing when it can:
//
//     if (const auto why = quarnel_test::no_pseudo_terminal())
//         GTEST_SKIP() << *why;

#include <fcntl.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace quarnel_test {

namespace machine_detail {

/// "WHAT on this machine (CALL: the system's reason)", from errno as the
/// failed call left it.
inline std::string reason(const char* what, const std::string& call, int error) {
    return std::string(what) + " on this machine (" + call + ": " + std::strerror(error) + ")";
}

/// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace machine_detail

/// Why no pseudo-terminal can be opened here, or nothing. Opens both ends, as
/// script(1) does: where /dev/pts is missing the master may still open.
inline std::optional<std::string> no_pseudo_terminal() {
    using machine_detail::reason;
    constexpr const char* kWhat = "no pseudo-terminal";
    const machine_detail::Fd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (master.fd < 0)
        return reason(kWhat, "posix_openpt", errno);
    if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0)
        return reason(kWhat, "grantpt", errno);
    const char* name = ::ptsname(master.fd);
    if (name == nullptr)
        return reason(kWhat, "ptsname", errno);
    const machine_detail::Fd slave{::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (slave.fd < 0)
        return reason(kWhat, std::string("open ") + name, errno);
    return std::nullopt;
}

/// Why no file can be attached to a loop device here, or nothing. Attaches a
/// small file to a free device and detaches it again.
inline std::optional<std::string> no_loop_device() {
    using machine_detail::reason;
    constexpr const char* kWhat = "no loop device";
    const machine_detail::Fd control{::open("/dev/loop-control", O_RDWR | O_CLOEXEC)};
    if (control.fd < 0)
        return reason(kWhat, "open /dev/loop-control", errno);
    const int number = ::ioctl(control.fd, LOOP_CTL_GET_FREE);
    if (number < 0)
        return reason(kWhat, "LOOP_CTL_GET_FREE", errno);
    const std::string device = "/dev/loop" + std::to_string(number);
    const machine_detail::Fd loop{::open(device.c_str(), O_RDONLY | O_CLOEXEC)};
    if (loop.fd < 0)
        return reason(kWhat, "open " + device, errno);

    std::string backing_name =
        (std::filesystem::temp_directory_path() / "quarnel-loop-probe-XXXXXX").string();
    const machine_detail::Fd backing{::mkostemp(backing_name.data(), O_CLOEXEC)};
    if (backing.fd < 0)
        return reason(kWhat, "mkostemp", errno);
    ::unlink(backing_name.c_str());
    if (::ftruncate(backing.fd, 4096) != 0)
        return reason(kWhat, "ftruncate", errno);
    if (::ioctl(loop.fd, LOOP_SET_FD, backing.fd) != 0)
        return reason(kWhat, "attach to " + device, errno);
    ::ioctl(loop.fd, LOOP_CLR_FD, 0);
    return std::nullopt;
}

}  // namespace quarnel_test
