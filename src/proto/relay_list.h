#pragma once

/// Reader of the public relay pool's JSON list.
///
/// Turns the body of the relay discovery reply into relay entries. Keeps no state; safe to call
/// from any thread. The body comes from a remote server: nothing in it throws or sizes an
/// allocation beyond the text itself.

#include "model/device_id.h"
#include "utils/outcome.h"
#include "utils/uri.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::proto::relay {

struct location_t {
  float latitude = 0;
  float longitude = 0;
  std::string city;
  std::string country;
  std::string continent;
};

/// One relay of the list; shared by the list and the relay actor.
struct relay_info_t : boost::intrusive_ref_counter<relay_info_t, boost::thread_safe_counter> {
  relay_info_t(utils::URI uri, const model::device_id_t& device_id, location_t location,
               const boost::posix_time::time_duration& ping_interval) noexcept;

  utils::URI uri;                              ///< where to connect; scheme "relay"
  model::device_id_t device_id;                ///< expected of the relay's TLS certificate
  location_t location;                         ///< only logged
  boost::posix_time::time_duration ping_interval;
};

using relay_info_ptr_t = boost::intrusive_ptr<relay_info_t>;
using relay_infos_t = std::vector<relay_info_ptr_t>;

/// The entries of the list in array order. Errors: malformed_json when the text is no JSON,
/// incorrect_json when the root is no object or "relays" is no array. Faulty entries are
/// skipped silently.
utils::outcome::result<relay_infos_t> read_relay_list(std::string_view text) noexcept;

} // namespace tallowmere::proto::relay
