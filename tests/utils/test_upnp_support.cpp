// The SSDP and UPnP wire formats: the requests byte for byte, and tables of gateway replies
// with the value or error each gives. igd_description.xml is the description Debian's
// miniupnpd serves (captured from the gateway of the port-mapping tests).

#include "utils/error_code.h"
#include "utils/upnp_support.h"

#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tallowmere::utils {
namespace {

namespace http = boost::beast::http;

std::string text_of(const http_buffer_t& buffer) { return std::string(buffer.data(), buffer.size()); }

URI url(const char* text) {
  auto parsed = parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : URI{};
}

template <typename T> boost::system::error_code code_of(const outcome::result<T>& r) {
  return r ? boost::system::error_code{} : r.error();
}

std::string fixture(const char* name) {
  std::ifstream in(std::string(TALLOWMERE_SOURCE_DIR) + "/tests/utils/data/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string envelope_head = "<?xml version='1.0'?><s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/' "
                                  "s:encodingStyle='http://schemas.xmlsoap.org/soap/encoding/'><s:Body>";
const std::string envelope_tail = "</s:Body></s:Envelope>";

TEST(UpnpSupport, SearchRequestIsSevenLines) {
  http_buffer_t buffer;
  ASSERT_TRUE(make_discovery_request(buffer, 3));
  EXPECT_EQ(text_of(buffer), "M-SEARCH * HTTP/1.1\r\n"
                             "Host: 239.255.255.250:1900\r\n"
                             "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                             "MAN: \"ssdp:discover\"\r\n"
                             "MX: 3\r\n"
                             "User-Agent: Boost.Beast/351\r\n"
                             "\r\n");
}

TEST(UpnpSupport, DescriptionRequestNamesTheHostWithoutPort) {
  http_buffer_t buffer;
  buffer.append(std::string_view("stale bytes"));
  ASSERT_TRUE(make_description_request(buffer, url("http://10.250.0.1:5000/rootDesc.xml?x=1")));
  EXPECT_EQ(text_of(buffer), "GET /rootDesc.xml?x=1 HTTP/1.1\r\n"
                             "Host: 10.250.0.1\r\n"
                             "Connection: close\r\n"
                             "User-Agent: Boost.Beast/351\r\n"
                             "\r\n");
}

TEST(UpnpSupport, SoapRequestsAreExactEnvelopes) {
  auto control = url("http://10.250.0.1:5000/ctl/IPConn");
  auto head = [](const char* first, const char* second, const char* action, std::size_t length) {
    return fmt::format("POST /ctl/IPConn HTTP/1.1\r\n{}\r\n{}\r\n"
                       "SoapAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#{}\"\r\n"
                       "Pragma: no-cache\r\nCache-Control: no-cache\r\nContent-Type: text/xml\r\n"
                       "Content-Length: {}\r\nUser-Agent: Boost.Beast/351\r\n\r\n",
                       first, second, action, length);
  };
  auto body = [](const char* action, const std::string& args) {
    return envelope_head + "<u:" + action + " xmlns:u='urn:schemas-upnp-org:service:WANIPConnection:1'>" + args +
           "</u:" + action + ">" + envelope_tail;
  };
  const std::string port_args = "<NewRemoteHost></NewRemoteHost><NewExternalPort>22001</NewExternalPort>"
                                "<NewProtocol>TCP</NewProtocol>";
  const std::string mapping_args = port_args +
                                   "<NewInternalPort>22000</NewInternalPort>"
                                   "<NewInternalClient>10.250.0.2</NewInternalClient><NewEnabled>1</NewEnabled>"
                                   "<NewPortMappingDescription>tallowmere</NewPortMappingDescription>"
                                   "<NewLeaseDuration>0</NewLeaseDuration>";
  struct case_t {
    const char* action;
    std::string args;
    const char* first; // the two headers before SoapAction, in their order
    const char* second;
    std::function<outcome::result<void>(http_buffer_t&)> make;
  } cases[] = {
      {"GetExternalIPAddress", "", "Connection: close", "Host: 10.250.0.1",
       [&](auto& b) { return make_external_ip_request(b, control); }},
      {"AddPortMapping", mapping_args, "Host: 10.250.0.1", "Connection: close",
       [&](auto& b) { return make_mapping_request(b, control, 22001, "10.250.0.2", 22000); }},
      {"GetSpecificPortMappingEntry", port_args, "Host: 10.250.0.1", "Connection: close",
       [&](auto& b) { return make_mapping_validation_request(b, control, 22001); }},
      {"DeletePortMapping", port_args, "Host: 10.250.0.1", "Connection: close",
       [&](auto& b) { return make_unmapping_request(b, control, 22001); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.action);
    http_buffer_t buffer;
    ASSERT_TRUE(c.make(buffer));
    auto expected_body = body(c.action, c.args);
    EXPECT_EQ(text_of(buffer), head(c.first, c.second, c.action, expected_body.size()) + expected_body);
  }
}

// -- SSDP replies ----------------------------------------------------------------

struct reply_case_t {
  const char* name;
  std::string datagram;
  boost::system::error_code error; // none: parses
  const char* location = "http://10.250.0.1:5000/rootDesc.xml";
  const char* usn = "uuid:gw::urn:schemas-upnp-org:device:InternetGatewayDevice:1";
};

std::string reply(const std::string& status, const std::string& fields) {
  return "HTTP/1.1 " + status + "\r\n" + fields + "\r\n";
}

TEST(UpnpSupport, SsdpRepliesGiveTheGatewayOrTheirError) {
  const std::string st = "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
  const std::string usn = "USN: uuid:gw::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
  const std::string location = "LOCATION: http://10.250.0.1:5000/rootDesc.xml\r\n";
  auto e = [](error_code_t v) { return make_error_code(v); };
  reply_case_t cases[] = {
      {"miniupnpd's own reply", fixture("ssdp_reply.bin"), {},
       "http://10.250.0.1:5000/rootDesc.xml", "uuid:3d3cec3a-8cf0-11e0-98ee-001a6baa1a6e::urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
      {"upper-case names", reply("200 OK", "CACHE-CONTROL: max-age=120\r\n" + st + usn + location), {}},
      {"lower-case names",
       reply("200 OK", "location: http://10.250.0.1:5000/rootDesc.xml\r\n"
                       "st: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                       "usn: uuid:gw::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"),
       {}},
      {"values padded with blanks",
       reply("200 OK", "Location:   http://10.250.0.1:5000/rootDesc.xml  \r\n"
                       "ST:\turn:schemas-upnp-org:device:InternetGatewayDevice:1 \r\n" + usn),
       {}},
      {"status 404 with valid fields", reply("404 Not Found", st + usn + location), {}},
      {"empty USN", reply("200 OK", st + "USN:\r\n" + location), {}, "http://10.250.0.1:5000/rootDesc.xml", ""},
      {"Content-Length 0", reply("200 OK", st + usn + location + "Content-Length: 0\r\n"), {}},
      {"no Location", reply("200 OK", st + usn), e(error_code_t::no_location)},
      {"no ST", reply("200 OK", usn + location), e(error_code_t::no_st)},
      {"no USN", reply("200 OK", st + location), e(error_code_t::no_usn)},
      {"no fields at all", reply("200 OK", ""), e(error_code_t::no_location)},
      {"IGD version 2",
       reply("200 OK", "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n" + usn + location),
       e(error_code_t::igd_mismatch)},
      {"version 1 in other letter case",
       reply("200 OK", "ST: urn:schemas-upnp-org:device:internetgatewaydevice:1\r\n" + usn + location),
       e(error_code_t::igd_mismatch)},
      {"another kind of device",
       reply("200 OK", "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n" + usn + location),
       e(error_code_t::igd_mismatch)},
      {"Location that is no URL", reply("200 OK", st + usn + "LOCATION: ::not a url::\r\n"),
       e(error_code_t::malformed_url)},
      {"stops inside the fields", "HTTP/1.1 200 OK\r\n" + st + "USN: uu", http::error::partial_message},
      {"stops inside the status line", "HTTP/1.1 20", http::error::partial_message},
      {"empty datagram", "", http::error::partial_message},
      {"a body where none is expected", reply("200 OK", st + usn + location) + "body", http::error::unexpected_body},
      {"a request, not a reply", "M-SEARCH * HTTP/1.1\r\n" + st + "\r\n", http::error::bad_version},
      {"malformed field", reply("200 OK", st + "no colon here\r\n"), http::error::bad_field},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_discovery_reply(c.datagram.data(), c.datagram.size());
    EXPECT_EQ(code_of(r), c.error) << code_of(r).message();
    if (!r)
      continue;
    EXPECT_EQ(r.value().location.full, c.location);
    EXPECT_EQ(r.value().location.port, 5000);
    EXPECT_EQ(r.value().search_target, igd_search_target);
    EXPECT_EQ(r.value().usn, c.usn);
  }
}

// -- descriptions and SOAP replies -----------------------------------------------

std::string description(const std::string& device_type, const std::string& service_type,
                        const std::string& control = "<controlURL>/ctl/IPConn</controlURL>") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
         "<deviceType>" +
         device_type + "</deviceType><serviceList><service><serviceType>" + service_type +
         "</serviceType><SCPDURL>/WANIPCn.xml</SCPDURL>" + control +
         "</service></serviceList></device></deviceList></device></deviceList></device></root>";
}

std::string soap(const std::string& inner) { return envelope_head + inner + envelope_tail; }

TEST(UpnpSupport, DescriptionsGiveTheWanIpServiceOrTheirError) {
  const std::string wan = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
  const std::string ip = "urn:schemas-upnp-org:service:WANIPConnection:1";
  struct case_t {
    const char* name;
    std::string xml;
    std::optional<error_code_t> error; // none: found
    const char* control = "/ctl/IPConn";
    const char* scpd = "/WANIPCn.xml";
  } cases[] = {
      {"miniupnpd's description", fixture("igd_description.xml"), {}},
      {"minimal", description(wan, ip), {}},
      {"pretty-printed",
       "<?xml version=\"1.0\"?>\n<root>\n <device>\n  <deviceList>\n   <device>\n    <deviceType>\n      " + wan +
           "\n    </deviceType>\n    <serviceList>\n     <service>\n      <serviceType> " + ip +
           " </serviceType>\n      <SCPDURL>\n        /WANIPCn.xml\n      </SCPDURL>\n"
           "      <controlURL>\t/ctl/IPConn\r\n</controlURL>\n     </service>\n    </serviceList>\n   </device>\n"
           "  </deviceList>\n </device>\n</root>\n",
       {}},
      {"absolute control URL",
       description(wan, ip, "<controlURL>http://10.250.0.1:5000/ctl/IPConn</controlURL>"), {},
       "http://10.250.0.1:5000/ctl/IPConn"},
      {"CDATA control URL", description(wan, ip, "<controlURL><![CDATA[/ctl/IPConn]]></controlURL>"), {}},
      {"no control URL", description(wan, ip, ""), {}, ""},
      {"empty control URL", description(wan, ip, "<controlURL/>"), {}, ""},
      {"WANPPPConnection only", description(wan, "urn:schemas-upnp-org:service:WANPPPConnection:1"),
       error_code_t::wan_notfound},
      {"WANIPConnection under another device type", description("urn:schemas-upnp-org:device:WANDevice:1", ip),
       error_code_t::wan_notfound},
      {"IGD:2 types",
       description("urn:schemas-upnp-org:device:WANConnectionDevice:2",
                   "urn:schemas-upnp-org:service:WANIPConnection:2"),
       error_code_t::wan_notfound},
      {"not XML", "<root><device>", error_code_t::xml_parse_error},
      {"empty body", "", error_code_t::xml_parse_error},
      {"HTML error page", "<html><body>404</body></html>", error_code_t::wan_notfound},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_igd_description(c.xml.data(), c.xml.size());
    if (c.error) {
      EXPECT_EQ(code_of(r), make_error_code(*c.error)) << code_of(r).message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value().control_path, c.control);
    EXPECT_EQ(r.value().description_path, c.scpd);
  }
}

TEST(UpnpSupport, SoapRepliesGiveTheirValueOrTheirError) {
  const std::string ns = " xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"";
  const std::string fault = soap("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                 "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>714"
                                 "</errorCode><errorDescription>NoSuchEntryInArray</errorDescription></UPnPError>"
                                 "</detail></s:Fault>");
  auto ip_reply = [&](const std::string& element) {
    return soap("<u:GetExternalIPAddressResponse" + ns + ">" + element + "</u:GetExternalIPAddressResponse>");
  };
  struct ip_case_t {
    const char* name;
    std::string xml;
    std::optional<std::string> address; // none: error 6
  } ip_cases[] = {
      {"miniupnpd's reply", ip_reply("<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>"), "1.2.3.4"},
      {"padded", ip_reply("<NewExternalIPAddress>\n  1.2.3.4\n</NewExternalIPAddress>"), "1.2.3.4"},
      {"empty element", ip_reply("<NewExternalIPAddress></NewExternalIPAddress>"), ""},
      {"prefixed element", ip_reply("<u:NewExternalIPAddress>1.2.3.4</u:NewExternalIPAddress>"), std::nullopt},
      {"SOAP fault", fault, std::nullopt},
      {"not XML", "1.2.3.4", std::nullopt},
  };
  for (auto& c : ip_cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_external_ip(c.xml.data(), c.xml.size());
    if (!c.address) {
      EXPECT_EQ(code_of(r), make_error_code(error_code_t::xml_parse_error));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value(), *c.address);
  }

  using reader_t = outcome::result<bool> (*)(const char*, std::size_t);
  struct flag_case_t {
    const char* name;
    reader_t reader;
    std::string xml;
    std::optional<bool> flag; // none: error 6
  } flag_cases[] = {
      {"mapping, prefixed", parse_mapping_reply, soap("<u:AddPortMappingResponse" + ns + "/>"), true},
      {"mapping, unprefixed", parse_mapping_reply,
       soap("<AddPortMappingResponse xmlns=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>"), true},
      {"mapping, fault", parse_mapping_reply, fault, false},
      {"mapping, another action's response", parse_mapping_reply, soap("<u:DeletePortMappingResponse" + ns + "/>"),
       false},
      {"mapping, not XML", parse_mapping_reply, "OK", std::nullopt},
      {"validation", parse_mapping_validation_reply,
       soap("<u:GetSpecificPortMappingEntryResponse" + ns + "><NewInternalPort>22000</NewInternalPort>"
            "</u:GetSpecificPortMappingEntryResponse>"),
       true},
      {"validation, fault", parse_mapping_validation_reply, fault, false},
      {"validation, truncated", parse_mapping_validation_reply, soap("<u:GetSpecificPortMappingEntryResponse").substr(0, 60),
       std::nullopt},
      {"unmapping", parse_unmapping_reply,
       soap("<u:DeletePortMappingResponse" + ns + "></u:DeletePortMappingResponse>"), true},
      {"unmapping, fault", parse_unmapping_reply, fault, false},
      {"unmapping, empty body", parse_unmapping_reply, "", std::nullopt},
  };
  for (auto& c : flag_cases) {
    SCOPED_TRACE(c.name);
    auto r = c.reader(c.xml.data(), c.xml.size());
    if (!c.flag) {
      EXPECT_EQ(code_of(r), make_error_code(error_code_t::xml_parse_error));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value(), *c.flag);
  }
}

} // namespace
} // namespace tallowmere::utils
