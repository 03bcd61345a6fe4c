/*
 * Turns numeric error codes into log texts and brings standard-library codes into boost.system.
 * Each of the four categories passes its value and its own text table to one shared formatter,
 * which adds the number to the text. The accessor functions hand out a single object per category,
 * and codes refer to that object. Foreign codes take another path: a process-wide registry,
 * guarded by a mutex, wraps their category in an adapter that forwards name and message.
 */
#include "error_code.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tallowmere::utils {

namespace {

// Texts by value; an empty entry has no text and prints as "unknown".
constexpr std::array<std::string_view, 63> general_texts = {
    "success",                                         // 0
    "incomplete discovery reply",                      // 1
    "no location",                                     // 2
    "no st (search target)",                           // 3
    "no usn",                                          // 4
    "IGD (InternetGatewayDevice) mismatch",            // 5
    "Error parsing xml",                               // 6
    "WAN device description was not found in the XML", // 7
    "timeout occurred",                                // 8
    "service not available",                           // 9
    "config dir cannot be determined",                 // 10
    "", "", "", "", "", "", "", "", "", "",            // 11..20
    "", "", "", "", "", "", "", "",                    // 21..28
    "unexpected response code",                        // 29
    "negative reannounce interval",                    // 30
    "malformed json",                                  // 31
    "incorrect json",                                  // 32
    "malformed url",                                   // 33
    "malformed date",                                  // 34
    "transport is not available",                      // 35
    "",                                                // 36
    "",                                                // 37
    "announce failed",                                 // 38
    "discovery failed",                                // 39
    "endpoint failed",                                 // 40
    "port mapping failed",                             // 41
    "cannot establish connection to the peer",         // 42
    "", "", "", "", "", "", "",                        // 43..49
    "rx timeout",                                      // 50
    "tx timeout",                                      // 51
    "",                                                // 52
    "",                                                // 53
    "folder is already shared with the peer",          // 54
    "unknown sink",                                    // 55
    "default logger is missing or has no sinks",       // 56
    "peer is already connected",                       // 57
    "cannot get public relays",                        // 58
    "protocol error",                                  // 59
    "relay failure",                                   // 60
    "invalid device id",                               // 61
    "too many messages in flight",                     // 62
};

// The position in the table is the enum value, so an entry must not be inserted or removed in the
// middle. Value 2 has an empty entry, and 5 and 6 lie past the end; these print as "unknown (2)",
// "unknown (5)" and "unknown (6)".
constexpr std::array<std::string_view, 5> bep_texts = {
    "success", "error parsing protobuf message", "", "unexpected message", "response without request"};

constexpr std::array<std::string_view, 3> protocol_texts = {"success", "unknown folder", "digest mismatch"};

constexpr std::array<std::string_view, 4> request_texts = {"success", "generic error", "no such a file",
                                                           "invalid file"};

// A negative value, one past the end of the table and one with an empty entry all keep the word
// "unknown", so any int can be formatted. With the general table 8 gives "timeout occurred (8)"
// and 11 gives "unknown (11)". The table size N is deduced, so a longer table needs no change
// here.
template <std::size_t N> std::string format_message(const std::array<std::string_view, N>& texts, int value) {
  std::string_view text = "unknown";
  if (value >= 0 && static_cast<std::size_t>(value) < N && !texts[static_cast<std::size_t>(value)].empty()) {
    text = texts[static_cast<std::size_t>(value)];
  }
  std::string out(text);
  out += " (";
  out += std::to_string(value);
  out += ')';
  return out;
}

// Forwards to a standard-library category; see adapt().
class category_adapter_t final : public boost::system::error_category {
public:
  // Keeps the address of the wrapped category without owning it, so that category must live as
  // long as the adapter, which is until the process ends. The standard library's own categories
  // do.
  explicit category_adapter_t(const std::error_category& wrapped) noexcept : wrapped_{&wrapped} {}
  const char* name() const noexcept override { return wrapped_->name(); }
  // Value and text come through unchanged, but comparison with error conditions stays the boost
  // default: an adapted code does not equal a boost::system::errc condition, even where the
  // standard code matched the std::errc one.
  std::string message(int value) const override { return wrapped_->message(value); }

private:
  const std::error_category* wrapped_;
};

} // namespace

namespace detail {

const char* error_code_category::name() const noexcept { return "tallowmere_error"; }
std::string error_code_category::message(int value) const { return format_message(general_texts, value); }

const char* bep_error_code_category::name() const noexcept { return "tallowmere_bep_error"; }
std::string bep_error_code_category::message(int value) const { return format_message(bep_texts, value); }

const char* protocol_error_code_category::name() const noexcept { return "tallowmere_proto_error"; }
std::string protocol_error_code_category::message(int value) const {
  return format_message(protocol_texts, value);
}

const char* request_error_code_category::name() const noexcept { return "tallowmere_request_error"; }
std::string request_error_code_category::message(int value) const {
  return format_message(request_texts, value);
}

} // namespace detail

// Function-local statics: constructed on first use, so usable during static initialisation.
const boost::system::error_category& error_code_category() noexcept {
  // Categories without an id compare by address, so there must be exactly one object: two codes of
  // equal value are equal only if they refer to the same category. The language makes the first
  // construction thread-safe.
  static const detail::error_code_category category;
  return category;
}
const boost::system::error_category& bep_error_code_category() noexcept {
  static const detail::bep_error_code_category category;
  return category;
}
const boost::system::error_category& protocol_error_code_category() noexcept {
  static const detail::protocol_error_code_category category;
  return category;
}
const boost::system::error_category& request_error_code_category() noexcept {
  static const detail::request_error_code_category category;
  return category;
}

// Finds or creates the adapter for the category's name and returns the same value under it. Value
// 0 stays a success, since the adapter keeps the boost rule that any other value is a failure.
// Because of noexcept, a failed allocation in here ends the process.
boost::system::error_code adapt(const std::error_code& ec) noexcept {
  // Codes travel between threads in messages, so adapters are kept for the whole process
  // (never freed) rather than per thread. The first category seen under a name serves that name.
  struct registry_t {
    std::mutex mutex;
    // The adapters sit behind pointers, so codes handed out earlier keep a valid category while
    // the map grows. The transparent comparison lets the lookup use a string_view without building
    // a string.
    std::map<std::string, std::unique_ptr<category_adapter_t>, std::less<>> adapters;
  };
  static registry_t* registry = new registry_t(); // deliberately leaked: codes may outlive statics
  const auto& category = ec.category();
  // Held from lookup to insertion, so two threads that meet a new category at once still end up
  // with one adapter.
  std::lock_guard lock(registry->mutex);
  auto it = registry->adapters.find(std::string_view(category.name()));
  if (it == registry->adapters.end()) {
    it = registry->adapters.emplace(category.name(), std::make_unique<category_adapter_t>(category)).first;
  }
  // Repeated codes of one category get the same adapter and therefore compare equal when their
  // values do.
  return {ec.value(), *it->second};
}

} // namespace tallowmere::utils
