/*
 * Builds the HTTP messages for opening a TCP port on a UPnP router and reads the replies; sockets
 * and timing stay with the caller. Requests are serialized into the caller's buffer, and replies
 * come in as a pointer and a size. A discovery reply yields the description URL, the description
 * yields the control URL text, and the SOAP requests for external address, mapping, lookup and
 * removal go to that control URL. The discovery parser takes a whole datagram with its HTTP
 * header, while the other parsers take XML. Apart from the constant SOAP templates nothing is kept
 * between calls.
 */
#include "utils/upnp_support.h"

#include "utils/error_code.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
// GCC's optimiser under the sanitizers sees an optional of the parser's content length as
// possibly unset where the parser has set it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include <exception>

namespace tallowmere::utils {

namespace http = boost::beast::http;

namespace {

// The SOAP 1.1 envelope, one per argument list; {0} the action, {1} the service type.
constexpr const char* soap_head = "<?xml version='1.0'?>"
                                  "<s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/' "
                                  "s:encodingStyle='http://schemas.xmlsoap.org/soap/encoding/'>"
                                  "<s:Body>"
                                  "<u:{0} xmlns:u='{1}'>";
constexpr const char* soap_tail = "</u:{0}></s:Body></s:Envelope>";
// Remote host, external port and protocol together identify a mapping on the router. Adding,
// looking up and deleting share this text so that all three name the same entry.
constexpr const char* port_args = "<NewRemoteHost></NewRemoteHost>"
                                  "<NewExternalPort>{2}</NewExternalPort>"
                                  "<NewProtocol>TCP</NewProtocol>";
// Continues the numbering of the port arguments: {3} is the internal port and {4} the client
// address, so these lines work only in a template that is given all five values.
constexpr const char* mapping_args = "<NewInternalPort>{3}</NewInternalPort>"
                                     "<NewInternalClient>{4}</NewInternalClient>"
                                     "<NewEnabled>1</NewEnabled>"
                                     "<NewPortMappingDescription>tallowmere</NewPortMappingDescription>"
                                     "<NewLeaseDuration>0</NewLeaseDuration>";

// The number in each name counts the argument elements: none, the 3 of port_args, or those 3 plus
// the 5 of mapping_args. The strings are built during static initialisation, so a static
// initialiser in another source file must not build SOAP requests.
const std::string soap_template_0 = std::string(soap_head) + soap_tail;
const std::string soap_template_3 = std::string(soap_head) + port_args + soap_tail;
const std::string soap_template_8 = std::string(soap_head) + port_args + mapping_args + soap_tail;

// Beast writes header fields in the order they were first set, so this choice decides what goes
// over the wire. Only the external address request puts Connection first.
enum class host_order_t { connection_first, host_first };

// `action` must be the name already formatted into `body`, since the router gets it both in the
// header and as the body's element.
outcome::result<void> make_soap_request(http_buffer_t& buffer, const URI& control_url, std::string_view action,
                                        host_order_t order, std::string body) {
  http::request<http::string_body> req;
  req.method(http::verb::post);
  req.target(control_url.relative());
  req.version(11);
  if (order == host_order_t::connection_first) {
    req.set("Connection", "close");
    req.set("Host", control_url.host);
  } else {
    req.set("Host", control_url.host);
    req.set("Connection", "close");
  }
  // SOAP 1.1 wants this value in double quotes: the service type, "#" and the action, for example
  // ending in #AddPortMapping. The service type is the same constant that the body declares as its
  // namespace.
  req.set("SoapAction", fmt::format("\"{0}#{1}\"", wan_ip_service, action));
  req.set("Pragma", "no-cache");
  req.set("Cache-Control", "no-cache");
  req.set("Content-Type", "text/xml");
  req.body() = std::move(body);
  // Measured on the request's own body, after the move; `body` itself no longer has a dependable
  // size here.
  req.set("Content-Length", std::to_string(req.body().size()));
  return serialize(req, buffer);
}

// Returns a view into `text`, so it must not outlive the argument's storage. For "\r\n  /ctl \n"
// the first kept index is 4 and the last 7, giving 4 characters, "/ctl". Text of blanks alone
// gives an empty view.
std::string_view trimmed(std::string_view text) noexcept {
  constexpr std::string_view blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == text.npos)
    return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

/// The first text (or CDATA) child of the element, trimmed; empty for no element or no text.
std::string text_of(const pugi::xml_node& node) { return std::string(trimmed(node.child_value())); }

// pugixml reports malformed or empty input through its result, which becomes the error code here.
// The document keeps its own copy of the bytes, so `data` is not needed afterwards.
outcome::result<void> load(pugi::xml_document& doc, const char* data, std::size_t size) noexcept {
  if (!doc.load_buffer(data, size))
    return error_code_t::xml_parse_error;
  return outcome::success();
}

// Separates two outcomes: well-formed XML without the element, such as a SOAP fault, is a
// successful false, while unparsable input is an error. The catch is needed because XPath
// evaluation can throw, which would end the process in a noexcept function.
outcome::result<bool> has_element(const char* data, std::size_t size, const char* query) noexcept {
  try {
    pugi::xml_document doc;
    BOOST_OUTCOME_TRY(load(doc, data, size));
    return static_cast<bool>(doc.select_node(query));
  } catch (const std::exception&) {
    return error_code_t::xml_parse_error;
  }
}

} // namespace

// -- requests ------------------------------------------------------------------

outcome::result<void> make_discovery_request(http_buffer_t& buffer, std::uint32_t max_wait) {
  http::request<http::empty_body> req;
  req.method_string("M-SEARCH");
  req.target("*");
  req.version(11);
  req.set("Host", fmt::format("{}:{}", ssdp_group, ssdp_port));
  req.set("ST", igd_search_target);
  // The quotes are part of the value that SSDP prescribes.
  req.set("MAN", "\"ssdp:discover\"");
  // Devices spread their answers over up to this many seconds, so the caller has to listen at
  // least that long.
  req.set("MX", fmt::format("{}", max_wait));
  return serialize(req, buffer);
}

outcome::result<void> make_description_request(http_buffer_t& buffer, const URI& description_url) {
  http::request<http::empty_body> req;
  req.method(http::verb::get);
  req.target(description_url.relative());
  req.version(11);
  req.set("Host", description_url.host);
  req.set("Connection", "close");
  return serialize(req, buffer);
}

outcome::result<void> make_external_ip_request(http_buffer_t& buffer, const URI& control_url) {
  constexpr std::string_view action = "GetExternalIPAddress";
  // The template is joined at run time, so fmt cannot check it while compiling; a placeholder
  // without an argument would throw here instead.
  auto body = fmt::format(fmt::runtime(soap_template_0), action, wan_ip_service);
  return make_soap_request(buffer, control_url, action, host_order_t::connection_first, std::move(body));
}

outcome::result<void> make_mapping_request(http_buffer_t& buffer, const URI& control_url, std::uint16_t external_port,
                                           std::string_view internal_client, std::uint16_t internal_port) {
  constexpr std::string_view action = "AddPortMapping";
  // The internal port comes before the client here, the reverse of the parameter list, because the
  // template numbers them {3} and {4}. The compiler would accept them swapped.
  auto body = fmt::format(fmt::runtime(soap_template_8), action, wan_ip_service, external_port, internal_port,
                          internal_client);
  return make_soap_request(buffer, control_url, action, host_order_t::host_first, std::move(body));
}

outcome::result<void> make_mapping_validation_request(http_buffer_t& buffer, const URI& control_url,
                                                      std::uint16_t external_port) {
  constexpr std::string_view action = "GetSpecificPortMappingEntry";
  auto body = fmt::format(fmt::runtime(soap_template_3), action, wan_ip_service, external_port);
  return make_soap_request(buffer, control_url, action, host_order_t::host_first, std::move(body));
}

outcome::result<void> make_unmapping_request(http_buffer_t& buffer, const URI& control_url,
                                             std::uint16_t external_port) {
  constexpr std::string_view action = "DeletePortMapping";
  auto body = fmt::format(fmt::runtime(soap_template_3), action, wan_ip_service, external_port);
  return make_soap_request(buffer, control_url, action, host_order_t::host_first, std::move(body));
}

// -- replies -------------------------------------------------------------------

outcome::result<model::discovery_result> parse_discovery_reply(const char* data, std::size_t size) {
  // An empty datagram is a header cut short; the parser cannot be told so without bytes.
  if (size == 0)
    return http::error::partial_message;
  // Eager mode lets the parser go on past the header within the same call instead of stopping
  // there.
  http::response_parser<http::empty_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t offset = 0;
  while (offset < size && !parser.is_done()) {
    auto used = parser.put(boost::asio::buffer(data + offset, size - offset), ec);
    offset += used;
    // The datagram is all there will be, so wanting more is not yet a failure; put_eof below
    // decides whether the message was cut short.
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec)
      return ec;
    // Without progress the loop would otherwise never end.
    if (used == 0)
      break;
  }
  // A response without Content-Length runs until the end of input, so this call is what completes
  // it. A header that breaks off becomes an error here.
  parser.put_eof(ec);
  if (ec)
    return ec;
  if (!parser.is_done())
    return error_code_t::incomplete_discovery_reply;

  auto& message = parser.get();
  // Field lookup ignores case, so "LOCATION" is found too.
  auto location = message.find("Location");
  if (location == message.end())
    return error_code_t::no_location;
  auto st = message.find("ST");
  if (st == message.end())
    return error_code_t::no_st;
  auto usn = message.find("USN");
  if (usn == message.end())
    return error_code_t::no_usn;

  auto url = parse(std::string_view(location->value()));
  if (!url)
    return error_code_t::malformed_url;
  auto target = std::string_view(st->value());
  // An exact comparison: a reply naming another device type or version is logged and refused.
  if (target != igd_search_target) {
    spdlog::warn("upnp_support, igd version {}", target);
    return error_code_t::igd_mismatch;
  }
  // The header values are views into the parser, which ends with this call, hence the string
  // copies.
  return model::discovery_result{std::move(*url), std::string(target), std::string(usn->value())};
}

outcome::result<model::igd_result> parse_igd_description(const char* data, std::size_t size) {
  try {
    pugi::xml_document doc;
    BOOST_OUTCOME_TRY(load(doc, data, size));
    // normalize-space: a pretty-printed type still names the type.
    auto query = fmt::format("//service[../../deviceType[normalize-space(.) = '{}'] and "
                             "serviceType[normalize-space(.) = '{}']]",
                             wan_connection_device, wan_ip_service);
    // From a service, "../.." climbs over the service list to the device that holds it, so a
    // matching service counts only directly under the wanted device type. With several matches the
    // first in the document is taken.
    auto found = doc.select_node(query.c_str());
    if (!found)
      return error_code_t::wan_notfound;
    auto service = found.node();
    // A missing child gives an empty string, not an error, and a relative URL stays relative; the
    // caller has to handle both.
    return model::igd_result{text_of(service.child("controlURL")), text_of(service.child("SCPDURL"))};
  } catch (const std::exception&) {
    return error_code_t::xml_parse_error;
  }
}

outcome::result<std::string> parse_external_ip(const char* data, std::size_t size) {
  try {
    pugi::xml_document doc;
    BOOST_OUTCOME_TRY(load(doc, data, size));
    auto found = doc.select_node("//NewExternalIPAddress");
    if (!found)
      return error_code_t::xml_parse_error;
    // The text is not checked to be an address, and an empty element gives an empty string.
    return text_of(found.node());
  } catch (const std::exception&) {
    return error_code_t::xml_parse_error;
  }
}

outcome::result<bool> parse_mapping_reply(const char* data, std::size_t size) {
  // Comparing the local name accepts whatever namespace prefix the router chose for its response
  // element.
  return has_element(data, size, "//*[local-name() = 'AddPortMappingResponse']");
}

outcome::result<bool> parse_mapping_validation_reply(const char* data, std::size_t size) {
  // True means that the router returned an entry for the port, whichever client that entry points
  // to.
  return has_element(data, size, "//*[local-name() = 'GetSpecificPortMappingEntryResponse']");
}

outcome::result<bool> parse_unmapping_reply(const char* data, std::size_t size) {
  return has_element(data, size, "//*[local-name() = 'DeletePortMappingResponse']");
}

} // namespace tallowmere::utils
