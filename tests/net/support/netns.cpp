/*
 * Builds throwaway Linux network namespaces with the ip tool, joins two of them by a veth cable
 * and moves the calling thread into one and back. Setup failures show only in the ok flags, since
 * command output is discarded.
 */
#include "net/support/netns.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <utility>

namespace tallowmere::test::netns {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Process id and serial keep names apart: prefix "t" in process 1234 gives "t1234n0", then
// "t1234n1". pair_t also uses them as interface names, which Linux limits to 15 characters, so
// keep prefixes short.
std::string unique_name(const char* prefix) {
  static std::atomic<int> serial{0};
  return fmt::format("{}{}n{}", prefix, ::getpid(), serial++);
}

namespace_t::namespace_t(std::string name_) : name{std::move(name_)} {
  ok = sh("ip netns add " + name);
  if (ok) {
    fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0 && sh(fmt::format("ip -n {} link set lo up", name));
  }
}

namespace_t::~namespace_t() {
  // An open descriptor would keep the namespace alive after its name is deleted.
  if (fd >= 0)
    ::close(fd);
  sh("ip netns del " + name);
}

bool namespace_t::exec(const std::string& command) const { return sh("ip netns exec " + name + " " + command); }

bool veth(const namespace_t& a, const std::string& a_if, const std::string& a_address, const namespace_t& b,
          const std::string& b_if, const std::string& b_address) {
  return a.ok && b.ok &&
         sh(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", a_if, a.name, b_if, b.name)) &&
         sh(fmt::format("ip -n {} addr add {} dev {}", a.name, a_address, a_if)) &&
         sh(fmt::format("ip -n {} addr add {} dev {}", b.name, b_address, b_if)) &&
         sh(fmt::format("ip -n {} link set {} up", a.name, a_if)) &&
         sh(fmt::format("ip -n {} link set {} up", b.name, b_if));
}

pair_t::pair_t(const char* prefix, const char* address_a, const char* address_b)
    : a{unique_name(prefix) + "a"}, b{a.name.substr(0, a.name.size() - 1) + "b"} {
  // The default routes come last because they need the links up.
  ok = veth(a, a.name, fmt::format("{}/24", address_a), b, b.name, fmt::format("{}/24", address_b)) &&
       sh(fmt::format("ip -n {0} route add default dev {0}", a.name)) &&
       sh(fmt::format("ip -n {0} route add default dev {0}", b.name));
  fds = {a.fd, b.fd};
}

// Only the calling thread changes namespace, so the object must be destroyed on that same thread.
enter_t::enter_t(int fd) : saved_{::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)} {
  ok = saved_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
}

enter_t::~enter_t() {
  if (saved_ < 0)
    return;
  if (ok && ::setns(saved_, CLONE_NEWNET) != 0)
    std::abort(); // the rest of the program would talk to the wrong network
  ::close(saved_);
}

} // namespace tallowmere::test::netns
