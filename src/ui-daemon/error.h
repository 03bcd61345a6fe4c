#pragma once

/// Errors of the daemon command parser, in the category "tallowmere_daemon_error".
///
/// The numbers appear in the texts the program entry logs ("text (N)"), so each value is fixed.
/// A value without a text (unknown_command, anything outside the enumeration) prints as
/// "unknown (N)". The category is stateless and usable from every thread.

#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>

namespace tallowmere::daemon {

enum class error_code_t : int {
  success = 0,
  command_is_missing = 1,      ///< an empty text, or one without ':' after the command name
  unknown_command = 2,         ///< a name that is none of the five commands
  invalid_device_id = 3,       ///< add_peer: not a 63-character device id with valid check characters
  device_label_is_missing = 4, ///< add_peer: no ':' between the label and the device id
  folder_label_is_missing = 5, ///< add_folder: no label, or an empty one
  folder_is_missing = 6,       ///< share: no folder, or an empty one
  device_is_missing = 7,       ///< share: no device, or an empty one
  folder_path_is_missing = 8,  ///< add_folder: no path, or an empty one
  non_numeric = 9,             ///< rescan_dirs: the seconds are not a number of 32 bits
};

namespace detail {

class error_code_category final : public boost::system::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

} // namespace detail

const boost::system::error_category& error_code_category() noexcept;

inline boost::system::error_code make_error_code(error_code_t e) noexcept {
  return {static_cast<int>(e), error_code_category()};
}

} // namespace tallowmere::daemon

namespace boost::system {
template <> struct is_error_code_enum<tallowmere::daemon::error_code_t> : std::true_type {};
} // namespace boost::system
