#pragma once

// The directory walk at its barest, the baseline that opening an archive is
// measured against: in process by the benchmarks, and as a process of its
// own (bare_walk) beside the parity executable.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarnel_bench {

inline std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void read_exact(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
    if (::pread(fd, out, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
        throw std::runtime_error("short read");
    }
}

/// The directory walk at its barest: per block one 4-byte read of the link
/// and one read of the data part, the branch slots and entry count looked at
/// to find the children, nothing kept. Returns the number of nodes.
inline std::size_t bare_walk(const std::filesystem::path& path) {
    std::array<std::uint8_t, 1716> node{};
    std::vector<std::uint32_t> pending;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path.string());
    std::array<std::uint8_t, 80> header{};
    read_exact(fd, header.data(), header.size(), 320);
    const std::uint32_t block_size = load_u32(header.data() + 4);
    std::size_t nodes = 0;
    pending.assign(1, load_u32(header.data() + 32));
    while (!pending.empty()) {
        const std::uint32_t offset = pending.back();
        pending.pop_back();
        std::size_t filled = 0;
        std::uint32_t current = offset;
        while (filled < node.size()) {
            std::array<std::uint8_t, 4> link{};
            read_exact(fd, link.data(), 4, current);
            const std::uint32_t next = load_u32(link.data());
            const std::size_t take =
                next == 0 ? node.size() - filled
                          : std::min<std::size_t>(node.size() - filled, block_size - 4);
            read_exact(fd, node.data() + filled, take, current + 4U);
            filled += take;
            current = next;
        }
        ++nodes;
        const std::uint32_t count = load_u32(node.data() + 248);
        if (load_u32(node.data()) == 0)
            continue;
        for (std::size_t slot = std::min<std::size_t>(count + 1, 62); slot-- > 0;) {
            if (const std::uint32_t child = load_u32(node.data() + 4 * slot))
                pending.push_back(child);
        }
    }
    ::close(fd);
    return nodes;
}

}  // namespace quarnel_bench
