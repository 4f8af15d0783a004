/*
 * Finds a process's UDP sockets by matching the socket inodes behind /proc/<pid>/fd against the
 * inode column of the kernel's UDP tables. VigiaUdp repeats that lookup on its own thread: it
 * merges addresses into a set under mutex_ and keeps a sample count and peak socket count in
 * atomics, which callers read at any time.
 */
#include "SocketsDoProcesso.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace apoio {

namespace {

namespace fs = std::filesystem;

// "0100007F:2BDC" (little-endian IPv4 and port, in hex) as "127.0.0.1:11228";
// IPv6 addresses are left as /proc writes them.
std::string Legivel(const std::string& hex)
{
    const auto doisPontos = hex.find(':');
    // Only IPv4 entries have eight hex digits before the colon. The bytes are stored low first, so
    // the lowest byte is printed as the first octet.
    if (doisPontos != 8) return hex;
    const unsigned long ip = std::stoul(hex.substr(0, 8), nullptr, 16);
    const unsigned long porta = std::stoul(hex.substr(9), nullptr, 16);
    std::ostringstream s;
    s << (ip & 0xff) << "." << ((ip >> 8) & 0xff) << "." << ((ip >> 16) & 0xff) << "." << (ip >> 24) << ":"
      << porta;
    return s.str();
}

}  // namespace

std::vector<std::string> SocketsUdp(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code erro;
    // With the error_code overloads, a process that has ended gives an empty loop instead of an
    // exception.
    for (const auto& entrada : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", erro)) {
        const std::string alvo = fs::read_symlink(entrada.path(), erro).string();
        // The link text "socket:[N]" loses its 8-character prefix and its closing bracket, leaving
        // N.
        if (!erro && alvo.rfind("socket:[", 0) == 0) inodes.insert(alvo.substr(8, alvo.size() - 9));
    }
    std::vector<std::string> locais;
    for (const char* tabela : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream arquivo(tabela);
        std::string linha;
        std::getline(arquivo, linha);  // header
        while (std::getline(arquivo, linha)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
            std::istringstream campos(linha);
            std::string c[10];
            for (auto& campo : c) campos >> campo;
            // The tenth whitespace-separated field (index 9) is the inode.
            if (inodes.count(c[9])) locais.push_back(Legivel(c[1]));
        }
    }
    return locais;
}

VigiaUdp::VigiaUdp(pid_t pid, std::chrono::milliseconds intervalo)
    : thread_([this, pid, intervalo](std::stop_token parar) {
          while (!parar.stop_requested()) {
              const auto locais = SocketsUdp(pid);
              {
                  std::lock_guard trava(mutex_);
                  vistos_.insert(locais.begin(), locais.end());
              }
              // Only this thread writes maximo_, so the separate load and store cannot lose an
              // update.
              if (static_cast<int>(locais.size()) > maximo_.load()) maximo_ = static_cast<int>(locais.size());
              ++amostras_;
              std::this_thread::sleep_for(intervalo);
          }
      })
{
}

// thread_ is declared last, so it is destroyed first: the jthread asks the loop to stop and joins
// it, which can take up to one intervalo, before mutex_ and vistos_ go away.
VigiaUdp::~VigiaUdp() = default;

std::set<std::string> VigiaUdp::Vistos() const
{
    std::lock_guard trava(mutex_);
    // Returns a copy made under the lock, so the caller never shares the set with the watching
    // thread.
    return vistos_;
}

}  // namespace apoio
