/*
 * Maps the text of one option to a command object and provides helpers for reading argument lists.
 * parse cuts the text at the first ':', looks the name up in a fixed table and passes the rest to
 * the construct function found there. The tokens of split_colon are views into the caller's text,
 * which has to outlive them.
 */
#include "ui-daemon/command.h"

#include "ui-daemon/add_folder.h"
#include "ui-daemon/add_peer.h"
#include "ui-daemon/error.h"
#include "ui-daemon/inactivate.h"
#include "ui-daemon/rescan_dirs.h"
#include "ui-daemon/share_folder.h"
#include "utils/error_code.h"

#include <array>
#include <charconv>
#include <system_error>

namespace tallowmere::daemon {

namespace {

using parser_t = utils::outcome::result<command_ptr_t> (*)(std::string_view);

struct entry_t {
  std::string_view name;
  parser_t parser;
};

// A command can be reached only through an entry here, and its name must not hold ':', where parse
// cuts.
constexpr std::array<entry_t, 5> parsers = {{
    {"add_peer", &command::add_peer_t::construct},
    {"add_folder", &command::add_folder_t::construct},
    {"share", &command::share_folder_t::construct},
    {"inactivate", &command::inactivate_t::construct},
    {"rescan_dirs", &command::rescan_dirs_t::construct},
}};

} // namespace

command_t::~command_t() = default;

utils::outcome::result<command_ptr_t> command_t::parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return error_code_t::command_is_missing;
  auto name = text.substr(0, colon);
  auto arguments = text.substr(colon + 1);
  for (auto& entry : parsers)
    if (entry.name == name)
      return entry.parser(arguments);
  return error_code_t::unknown_command;
}

namespace command {

token_t split_colon(std::string_view& text) noexcept {
  if (text.empty())
    return {};
  auto end = text.find(':');
  // For the last token end is npos, and substr then takes all that is left.
  auto token = text.substr(0, end);
  auto equals = token.find('=');
  if (token.empty() || equals == std::string_view::npos)
    return {};
  // "label=a:id=b" leaves "id=b" for the next call; the last token leaves an empty text, which
  // ends the caller's loop.
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return {true, token.substr(0, equals), token.substr(equals + 1)};
}

utils::outcome::result<std::uint32_t> parse_seconds(std::string_view text) noexcept {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc{})
    return utils::adapt(std::make_error_code(ec));
  return value;
}

} // namespace command

} // namespace tallowmere::daemon
