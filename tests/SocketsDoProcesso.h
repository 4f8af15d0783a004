// Which UDP sockets a process holds, read from /proc: its descriptors'
// socket inodes against /proc/net/udp and /proc/net/udp6.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace apoio {

// The local addresses ("0.0.0.0:11228", IPv6 ones in /proc's hex) of the UDP
// sockets that process pid holds now; empty when it holds none or has ended.
std::vector<std::string> SocketsUdp(pid_t pid);

// Looks at a process's UDP sockets every intervalo, on a thread of its own,
// from construction until destruction.
class VigiaUdp {
public:
    explicit VigiaUdp(pid_t pid, std::chrono::milliseconds intervalo = std::chrono::milliseconds(200));
    ~VigiaUdp();
    VigiaUdp(const VigiaUdp&) = delete;
    VigiaUdp& operator=(const VigiaUdp&) = delete;

    int Amostras() const { return amostras_.load(); }
    // The most UDP sockets seen at once, and every local address seen.
    int Maximo() const { return maximo_.load(); }
    std::set<std::string> Vistos() const;

private:
    std::atomic<int> amostras_{0};
    std::atomic<int> maximo_{0};
    mutable std::mutex mutex_;
    std::set<std::string> vistos_;
    std::jthread thread_;
};

}  // namespace apoio
