#pragma once

/// Error codes of the core utilities and their four categories.
///
/// The numbers appear in every logged error text ("text (N)"), so each value is fixed, gaps
/// included. A value without a text prints as "unknown (N)". Categories are stateless and
/// usable from every thread.

#include <boost/system/error_code.hpp>
#include <system_error>
#include <type_traits>

namespace tallowmere::utils {

enum class error_code_t {
  success = 0,
  // -- discovery and UPnP (1..9) --
  incomplete_discovery_reply = 1,
  no_location = 2,
  no_st = 3,
  no_usn = 4,
  igd_mismatch = 5,
  xml_parse_error = 6,
  wan_notfound = 7,
  timed_out = 8,
  service_not_available = 9,
  // -- platform --
  cant_determine_config_dir = 10,
  // -- certificate and key (11..27); 17 is reserved --
  tls_context_init_failure = 11, ///< EC key-generation context cannot be created
  tls_param_init_failure = 12,   ///< EC parameter generation cannot be initialised
  tls_param_gen_failure = 13,    ///< EC parameter generation fails
  tls_key_init_failure = 14,     ///< key generation cannot be initialised
  tls_key_gen_failure = 15,      ///< key generation fails
  tls_curve_failure = 16,        ///< the curve cannot be selected
  tls_cert_failure = 18,         ///< version, serial, key, subject or issuer of a new certificate
  tls_cert_ext_failure = 19,     ///< adding an extension to a new certificate
  tls_cert_sign_failure = 20,    ///< signing a new certificate
  tls_serialization_failure = 21, ///< PEM or DER output of the certificate
  tls_cert_read_failure = 22,    ///< no PEM certificate in the certificate file
  tls_key_save_failure = 23,     ///< the private key cannot be written as PEM
  tls_key_read_failure = 24,     ///< no PEM private key in the key file
  tls_digest_unknown = 25,       ///< digest "sha256" not available
  tls_digest_failure = 26,       ///< digest initialisation or update fails
  no_common_name = 27,           ///< a certificate subject without common name
  base32_decoding_failure = 28,  ///< a character outside the base32 alphabet
  // -- discovery replies and relays (29..35) --
  unexpected_response_code = 29,
  negative_reannounce_interval = 30,
  malformed_json = 31,
  incorrect_json = 32,
  malformed_url = 33,
  malformed_date = 34,
  transport_not_available = 35,
  wrong_magic = 36, ///< local discovery packet too short or with a foreign magic
  // 37 reserved
  announce_failed = 38,
  discovery_failed = 39,
  endpoint_failed = 40,
  port_mapping_failed = 41,
  // -- connections (42..51); 46 is reserved --
  cannot_connect_to_peer = 42,
  missing_peer_device_id = 43,      ///< handshake ended without the peer's device id
  cannot_get_certificate_name = 44, ///< peer certificate common name unreadable
  rx_limit_reached = 45,            ///< a session's receive buffer is full
  igd_description_failure = 47,     ///< gateway device description request failed
  igd_url_failure = 48,             ///< an address in the gateway description is unparsable
  external_ip_failure = 49,         ///< gateway external IP request failed
  rx_timeout = 50,
  tx_timeout = 51,
  // 52, 53 reserved
  already_shared = 54,
  unknown_sink = 55,
  misconfigured_default_logger = 56,
  already_connected = 57,
  cant_get_public_relays = 58,
  protocol_error = 59,
  relay_failure = 60,
  invalid_device_id = 61,
  too_many_in_flight = 62, ///< a peer's messages that wait for the model past their bound
};

/// Errors of the Block Exchange Protocol codec and session.
enum class bep_error_code_t {
  success = 0,
  protobuf_err = 1,
  lz4_decoding = 2, ///< a compressed body cannot be decompressed
  unexpected_message = 3,
  unexpected_response = 4,
  unknown_request_id = 5, ///< a Response to no request that is still pending
  wrong_block_size = 6,   ///< a Response whose data is not the requested block's size
};

enum class protocol_error_code_t {
  success = 0,
  unknown_folder = 1,
  digest_mismatch = 2,
};

enum class request_error_code_t {
  success = 0,
  generic_error = 1,
  no_such_file = 2,
  invalid_file = 3,
};

namespace detail {

class error_code_category final : public boost::system::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class bep_error_code_category final : public boost::system::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class protocol_error_code_category final : public boost::system::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

class request_error_code_category final : public boost::system::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

} // namespace detail

const boost::system::error_category& error_code_category() noexcept;
const boost::system::error_category& bep_error_code_category() noexcept;
const boost::system::error_category& protocol_error_code_category() noexcept;
const boost::system::error_category& request_error_code_category() noexcept;

inline boost::system::error_code make_error_code(error_code_t e) noexcept {
  return {static_cast<int>(e), error_code_category()};
}
inline boost::system::error_code make_error_code(bep_error_code_t e) noexcept {
  return {static_cast<int>(e), bep_error_code_category()};
}
inline boost::system::error_code make_error_code(protocol_error_code_t e) noexcept {
  return {static_cast<int>(e), protocol_error_code_category()};
}
inline boost::system::error_code make_error_code(request_error_code_t e) noexcept {
  return {static_cast<int>(e), request_error_code_category()};
}

/// Carries a standard-library error code into boost.system, keeping its value and message.
/// The adapter category lives until the process ends, so the code may travel to any thread.
boost::system::error_code adapt(const std::error_code& ec) noexcept;

} // namespace tallowmere::utils

namespace boost::system {
template <> struct is_error_code_enum<tallowmere::utils::error_code_t> : std::true_type {};
template <> struct is_error_code_enum<tallowmere::utils::bep_error_code_t> : std::true_type {};
template <> struct is_error_code_enum<tallowmere::utils::protocol_error_code_t> : std::true_type {};
template <> struct is_error_code_enum<tallowmere::utils::request_error_code_t> : std::true_type {};
} // namespace boost::system
