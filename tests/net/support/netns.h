#pragma once
// Network namespaces that a test makes for itself, so that what it sends (broadcasts,
// multicasts, packets to a gateway) never leaves them. Names carry the process id and a serial
// number: tests of other builds on the machine make theirs at the same time. Needs root and
// iproute2; a test that cannot make them must fail saying so.

#include <array>
#include <string>

namespace tallowmere::test::netns {

/// Runs a shell command, its output discarded; true when it exits with 0.
bool sh(const std::string& command);

/// `prefix`, the process id, "n" and a serial number: unique on the machine for this run.
/// Interface names are at most 15 characters: keep the prefix short.
std::string unique_name(const char* prefix);

/// A named namespace, deleted again (and every interface in it) with the object.
class namespace_t {
public:
  explicit namespace_t(std::string name);
  ~namespace_t();
  namespace_t(const namespace_t&) = delete;
  namespace_t& operator=(const namespace_t&) = delete;

  /// Runs `command` inside the namespace ("ip netns exec").
  bool exec(const std::string& command) const;

  std::string name;
  int fd = -1; ///< open for setns()
  bool ok = false;
};

/// Joins two namespaces by a veth pair: `a_if` in `a` with `a_address` (an "address/prefix"
/// text), `b_if` in `b` with `b_address`; both ends and both loopbacks up.
bool veth(const namespace_t& a, const std::string& a_if, const std::string& a_address, const namespace_t& b,
          const std::string& b_if, const std::string& b_address);

/// Two namespaces, "a" and "b", joined by a veth pair whose ends are named like their
/// namespaces, each with a /24 address and a default route over its end.
struct pair_t {
  pair_t(const char* prefix, const char* address_a, const char* address_b);
  namespace_t a;
  namespace_t b;
  std::array<int, 2> fds{-1, -1};
  bool ok = false;
};

/// The calling thread's network namespace until destroyed.
class enter_t {
public:
  explicit enter_t(int fd);
  ~enter_t();
  enter_t(const enter_t&) = delete;
  enter_t& operator=(const enter_t&) = delete;
  bool ok = false;

private:
  int saved_;
};

} // namespace tallowmere::test::netns
