/*
 * Gives transport tests a log capture, a real asio loop with a started supervisor, and wrappers
 * that turn callback operations into outcome_t values. A test starts an operation through a
 * wrapper and then calls run_until with a predicate on the outcome, since handlers run just while
 * the loop is being driven. The wrappers capture the outcome by reference, so it must outlive the
 * operation, as must the buffers passed in.
 */
#include "transport/support/fixture.h"

#include "trellis/trellis.h"
#include "utils/tls.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace transport_test {

// The old logger is saved in the initializer list, before the default is replaced. The ring holds
// 256 messages, so older ones are lost in a long test.
log_capture_t::log_capture_t()
    : sink{std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)}, previous{spdlog::default_logger()} {
  auto logger = std::make_shared<spdlog::logger>("", sink);
  logger->set_level(spdlog::level::trace);
  // warnings() relies on this pattern: the level name comes first, followed by one space.
  logger->set_pattern("%l %v");
  spdlog::set_default_logger(logger);
}

log_capture_t::~log_capture_t() { spdlog::set_default_logger(previous); }

std::vector<std::string> log_capture_t::lines() const {
  auto lines = sink->last_formatted();
  for (auto& line : lines)
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
  return lines;
}

std::vector<std::string> log_capture_t::warnings() const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (line.rfind("warning ", 0) == 0 || line.rfind("error ", 0) == 0)
      out.push_back(line);
  return out;
}

loop_t::loop_t() : strand{std::make_shared<trellis::asio::strand_t>(io.get_executor())}, ctx{new context_t(io)} {
  sup = ctx->create_supervisor<trellis::asio::supervisor_asio_t>().timeout(5s).strand(strand).finish();
  sup->start();
  if (!run_until([&] { return sup->get_state() == trellis::state_t::operational; }))
    throw std::runtime_error("supervisor did not start");
}

// With run_at_exit false no handler runs here, and queued ones are destroyed with io. As io is
// declared before strand, ctx and sup, it outlives them.
loop_t::~loop_t() {
  if (run_at_exit) {
    sup->shutdown();
    run_until([&] { return sup->get_state() == trellis::state_t::shut_down; });
  }
  sup.reset();
  ctx.reset();
}

// The predicate is tested before the clock, so a condition that already holds succeeds even with a
// zero deadline. The restart is needed because an io_context that ran out of work stays stopped
// and would run nothing more.
bool loop_t::run_until(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

void loop_t::poll() {
  io.restart();
  io.poll();
}

tcp::acceptor loop_t::listen() {
  tcp::acceptor acceptor{io, tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0}};
  return acceptor;
}

transport::resolved_hosts_t loop_t::loopback(std::uint16_t port) {
  tcp::resolver resolver{io};
  return resolver.resolve("127.0.0.1", std::to_string(port), tcp::resolver::numeric_host | tcp::resolver::numeric_service);
}

// The blocking connect returns before accept is called, because the system completes the
// connection from the listen backlog. That lets one thread make both ends.
std::pair<tcp::socket, tcp::socket> loop_t::socket_pair() {
  auto acceptor = listen();
  tcp::socket client{io};
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(server), std::move(client)};
}

// The id is computed from the certificate, so the pair has to be stored first.
identity_t::identity_t(const char* name) {
  auto generated = utils::generate_pair(name);
  if (!generated)
    throw std::runtime_error("cannot generate a key pair");
  pair = std::move(generated.value());
  auto made = model::device_id_t::from_cert(pair.cert_data);
  if (!made)
    throw std::runtime_error("no device id");
  id = *made;
}

void handshake(transport::stream_interface_t& stream, outcome_t<handshake_result_t>& out) {
  // A finished handshake fills value even when valid is false; error is for the failure callback.
  // The peer may be null and is copied, so the result does not depend on the pointer later.
  transport::handshake_fn_t ok = [&out](bool valid, utils::x509_t& cert, const tcp::endpoint& endpoint,
                                        const model::device_id_t* peer) {
    handshake_result_t result{valid, cert != nullptr, endpoint, {}};
    if (peer)
      result.peer = *peer;
    out.value = result;
  };
  transport::error_fn_t fail = [&out](const boost::system::error_code& ec) { out.error = ec; };
  stream.async_handshake(ok, fail);
}

void connect(transport::stream_interface_t& stream, const transport::resolved_hosts_t& hosts, outcome_t<tcp::endpoint>& out) {
  transport::connect_fn_t ok = [&out](const tcp::endpoint& endpoint) { out.value = endpoint; };
  transport::error_fn_t fail = [&out](const boost::system::error_code& ec) { out.error = ec; };
  stream.async_connect(hosts, ok, fail);
}

void send(transport::stream_interface_t& stream, const std::string& data, outcome_t<std::size_t>& out) {
  transport::io_fn_t ok = [&out](std::size_t n) { out.value = n; };
  transport::error_fn_t fail = [&out](const boost::system::error_code& ec) { out.error = ec; };
  stream.async_send(boost::asio::buffer(data), ok, fail);
}

// The string's current size is the room for the read, so the caller must size it beforehand. It is
// not shrunk afterwards: the outcome tells how many bytes count.
void recv(transport::stream_interface_t& stream, std::string& buffer, outcome_t<std::size_t>& out) {
  transport::io_fn_t ok = [&out](std::size_t n) { out.value = n; };
  transport::error_fn_t fail = [&out](const boost::system::error_code& ec) { out.error = ec; };
  stream.async_recv(boost::asio::buffer(buffer), ok, fail);
}

void read(transport::http_base_t& http, boost::beast::flat_buffer& buffer, transport::http_response_t& response,
          outcome_t<std::size_t>& out) {
  transport::io_fn_t ok = [&out](std::size_t n) { out.value = n; };
  transport::error_fn_t fail = [&out](const boost::system::error_code& ec) { out.error = ec; };
  http.async_read(buffer, response, ok, fail);
}

} // namespace transport_test
