#pragma once

/// What the port-mapping side writes and reads on the wire: the SSDP search for an Internet
/// Gateway Device and its reply, the GET of the gateway's device description, the four SOAP
/// requests of the WANIPConnection service and the readers of the description and of their
/// replies.
///
/// Free functions without state, safe on any thread. A maker replaces the content of the
/// transmit buffer with the whole request; when it fails the buffer must not be sent. Readers
/// take the received bytes as they came and never throw; they bound nothing themselves, so the
/// caller refuses input larger than it is prepared to parse (the SSDP actor's datagram buffer,
/// the UPnP actor's receive limit). Element texts read from the gateway's XML lose the white
/// space around them (descriptions are often pretty-printed).

#include "utils/http.h"
#include "utils/outcome.h"
#include "utils/uri.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallowmere::model {

/// A valid SSDP reply of an Internet Gateway Device.
struct discovery_result {
  utils::URI location;       ///< the device description URL
  std::string search_target; ///< the ST value
  std::string usn;           ///< the USN value, possibly empty
};

/// Where the WANIPConnection service of a device description is controlled and described.
struct igd_result {
  std::string control_path;     ///< text of `controlURL`
  std::string description_path; ///< text of `SCPDURL`
};

} // namespace tallowmere::model

namespace tallowmere::utils {

inline constexpr std::string_view ssdp_group = "239.255.255.250";
inline constexpr std::uint16_t ssdp_port = 1900;
inline constexpr std::string_view igd_search_target = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr std::string_view wan_connection_device = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
inline constexpr std::string_view wan_ip_service = "urn:schemas-upnp-org:service:WANIPConnection:1";

// -- requests ------------------------------------------------------------------

/// The M-SEARCH for the IGD search target, with MX = `max_wait` seconds.
outcome::result<void> make_discovery_request(http_buffer_t& buffer, std::uint32_t max_wait);
/// GET of the device description; the Host field names the host alone.
outcome::result<void> make_description_request(http_buffer_t& buffer, const URI& description_url);
/// SOAP GetExternalIPAddress.
outcome::result<void> make_external_ip_request(http_buffer_t& buffer, const URI& control_url);
/// SOAP AddPortMapping: TCP, any remote host, enabled, no lease limit, described "tallowmere".
outcome::result<void> make_mapping_request(http_buffer_t& buffer, const URI& control_url, std::uint16_t external_port,
                                           std::string_view internal_client, std::uint16_t internal_port);
/// SOAP GetSpecificPortMappingEntry of the TCP mapping of `external_port`.
outcome::result<void> make_mapping_validation_request(http_buffer_t& buffer, const URI& control_url,
                                                      std::uint16_t external_port);
/// SOAP DeletePortMapping of the TCP mapping of `external_port`.
outcome::result<void> make_unmapping_request(http_buffer_t& buffer, const URI& control_url,
                                             std::uint16_t external_port);

// -- replies -------------------------------------------------------------------

/// One SSDP reply datagram (header only). Errors: the HTTP parser's own code;
/// incomplete_discovery_reply, no_location, no_st, no_usn, malformed_url (a Location that is no
/// URL), igd_mismatch (an ST other than the IGD version 1 target, logged on the default logger).
outcome::result<model::discovery_result> parse_discovery_reply(const char* data, std::size_t size);

/// The WANIPConnection service of a WANConnectionDevice in a device description.
/// Errors: xml_parse_error, wan_notfound.
outcome::result<model::igd_result> parse_igd_description(const char* data, std::size_t size);

/// The NewExternalIPAddress text of a GetExternalIPAddress reply (possibly empty).
/// Error: xml_parse_error, also for a reply without that element (a SOAP fault).
outcome::result<std::string> parse_external_ip(const char* data, std::size_t size);

/// Whether the reply holds the action's response element (any namespace prefix); a SOAP fault
/// gives false. Error: xml_parse_error.
outcome::result<bool> parse_mapping_reply(const char* data, std::size_t size);
outcome::result<bool> parse_mapping_validation_reply(const char* data, std::size_t size);
outcome::result<bool> parse_unmapping_reply(const char* data, std::size_t size);

} // namespace tallowmere::utils
