/*
 * Runs a relay as coroutines on the caller's io_context, and notes in the owner's public fields
 * what they see. A protocol connection goes from accept_protocol() to serve(), which hands each
 * decoded message to on_message(); answers are queued by send() and written by write_out(). A
 * connect request creates a session known by two keys. Each end then brings its key to the session
 * port, where join() matches it and, once both sockets are there, starts one pipe() per direction.
 * The link to the owner is the pointer `owner`: stop() sets it to null, so a coroutine must test
 * it again after a co_await before using it.
 */
#include "net/support/relay_server.h"

#include "proto/relay_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <random>
#include <stdexcept>

namespace tallowmere::test::relay {

namespace asio = boost::asio;
namespace codec = proto::relay;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation put its error into `ec` instead of throwing. `ec` is held by
// reference, so it must live until the operation has completed.
auto redirect(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::string bytes_of(const codec::message_t& message) {
  std::string out;
  codec::write_message(message, out);
  return out;
}

// The server side of ALPN: "bep-relay" when the client offers it, else nothing.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                    unsigned int in_length, void*) {
  // ALPN lists put a length byte before each name, here 9. The literal is in two parts because
  // "\x09be" would be read as one long hex escape. It is static since the selected pointer may
  // point into it after the return.
  static const unsigned char wanted[] = "\x09"
                                        "bep-relay";
  unsigned char* selected = nullptr;
  // `sizeof(wanted) - 1` leaves out the terminating zero. Without a common protocol, NOACK lets
  // the handshake go on with none chosen, so that serve() can count the refusal and close the
  // connection itself.
  if (SSL_select_next_proto(&selected, out_length, wanted, sizeof(wanted) - 1, in, in_length) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

} // namespace

// Held by shared_ptr, as running coroutines keep it alive through `self` after the relay_server_t
// has let go of it.
struct relay_server_t::impl_t : std::enable_shared_from_this<impl_t> {
  using stream_t = asio::ssl::stream<tcp::socket>;

  // One connection on the protocol port. `clients` and the coroutines working on it share its
  // ownership.
  struct client_t {
    client_t(tcp::socket sock, asio::ssl::context& ctx) : stream{std::move(sock), ctx} {}
    stream_t stream;
    // Messages in sending order; the front one stays here while it is being written.
    std::deque<std::string> out;
    // True from the moment a write_out() is spawned until it ends, so that at most one writes to
    // the stream.
    bool writing = false;
    bool closed = false;
    std::string digest; ///< of its certificate
  };
  using client_ptr_t = std::shared_ptr<client_t>;
  using socket_ptr_t = std::shared_ptr<tcp::socket>;

  // Both keys lead to the same session. The sockets stay null until join() has accepted the end
  // concerned.
  struct session_t {
    std::string requester_key;
    std::string target_key;
    socket_ptr_t requester;
    socket_ptr_t target;
  };

  // Port 0 lets the system choose free ports; port() and session_port() tell which. The owner's
  // `identity` must already be made, as the TLS context takes its certificate and key here.
  impl_t(asio::io_context& io_, relay_server_t& owner_)
      : io{io_}, protocol_acceptor{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)},
        session_acceptor{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)},
        tls{asio::ssl::context::tls_server}, owner{&owner_} {
    auto native = tls.native_handle();
    if (SSL_CTX_use_certificate(native, owner->identity.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(native, owner->identity.private_key.get()) != 1)
      throw std::runtime_error("relay server: cannot use its identity");
    SSL_CTX_set_alpn_select_cb(native, select_protocol, nullptr);
    // A client without a certificate fails the handshake, since its device id is derived from the
    // certificate. The callback accepts self-signed ones, which no authority vouches for.
    tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    tls.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
  }

  // -- protocol port ---------------------------------------------------------

  asio::awaitable<void> accept_protocol() {
    // Keeps this object alive while the coroutine is suspended, also after the owner has dropped
    // its reference.
    auto self = shared_from_this();
    while (owner) {
      boost::system::error_code ec;
      auto sock = co_await protocol_acceptor.async_accept(redirect(ec));
      // stop() closes the acceptor, which completes a waiting accept with an error and so ends the
      // loop.
      if (ec || !owner)
        co_return;
      auto client = std::make_shared<client_t>(std::move(sock), tls);
      clients.push_back(client);
      asio::co_spawn(io, serve(client), asio::detached);
    }
  }

  asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(io, delay);
    boost::system::error_code ec;
    co_await timer.async_wait(redirect(ec));
  }

  // Takes one client through the handshake, the protocol check and the reading of its messages.
  // `client` is taken by value so that the coroutine shares its ownership.
  asio::awaitable<void> serve(client_ptr_t client) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    if (owner->behaviour.handshake_delay.count())
      co_await pause(owner->behaviour.handshake_delay);
    if (!owner)
      co_return;
    co_await client->stream.async_handshake(asio::ssl::stream_base::server, redirect(ec));
    if (ec || !owner)
      co_return;
    auto native = client->stream.native_handle();
    const unsigned char* chosen = nullptr;
    unsigned chosen_length = 0;
    // The length is 0 when no protocol was chosen; `alpns` then gets an empty string and the
    // connection counts as refused.
    SSL_get0_alpn_selected(native, &chosen, &chosen_length);
    std::string alpn(reinterpret_cast<const char*>(chosen), chosen_length);
    ++owner->connections;
    owner->alpns.push_back(alpn);
    if (alpn != "bep-relay") {
      ++owner->refused_protocols;
      close(*client);
      co_return;
    }
    if (auto* cert = SSL_get0_peer_certificate(native))
      if (auto der = utils::as_der(cert))
        if (auto device = model::device_id_t::from_cert(der.value()))
          client->digest = std::string(device->get_sha256());
    if (!owner->behaviour.before_join.empty())
      send(client, owner->behaviour.before_join);

    // A read can end inside a message or bring several, so bytes collect here. The inner loop
    // takes out whole messages and leaves an incomplete rest for the next read to extend.
    std::string buffer;
    std::array<char, 4096> chunk;
    while (owner && !client->closed) {
      auto n = co_await client->stream.async_read_some(asio::buffer(chunk), redirect(ec));
      if (ec || !owner)
        break;
      buffer.append(chunk.data(), n);
      while (owner) {
        auto result = codec::read_message(buffer);
        if (std::holds_alternative<codec::incomplete_t>(result))
          break;
        if (std::holds_alternative<codec::protocol_error_t>(result)) {
          close(*client);
          co_return;
        }
        auto wrapped = std::get<codec::wrapped_message_t>(std::move(result));
        buffer.erase(0, wrapped.length);
        // `clients` still shares the ownership of the stream, so leaving the coroutine does not
        // close the socket.
        if (!on_message(client, wrapped.message))
          co_return; // reads nothing more, the connection stays
      }
    }
  }

  /// False: the connection is read no further.
  bool on_message(const client_ptr_t& client, codec::message_t& message) {
    // Handles one message according to the behaviour in force at this moment, so a test can change
    // it between messages. Kinds not named below are ignored and reading goes on.
    auto& behaviour = owner->behaviour;
    if (std::holds_alternative<codec::join_relay_request_t>(message)) {
      if (!behaviour.join_code)
        return true;
      // Code 0 accepts the join. With another code the client is told "refused" and not entered in
      // `joined`, but its further messages are still read.
      auto code = *behaviour.join_code;
      send(client, bytes_of(codec::response_t{code, code ? "refused" : "success"}));
      if (code)
        return true;
      // A later join of the same device replaces the entry, so invitations go to its newest
      // connection.
      joined[client->digest] = client;
      owner->joined.push_back(*model::device_id_t::from_sha256(client->digest));
      if (!behaviour.after_join.empty())
        send(client, behaviour.after_join);
      // The pings go out as one block. Returning false leaves the client's pongs unread, and it
      // also skips the periodic pinger below.
      if (behaviour.flood_pings) {
        std::string pings;
        auto ping = bytes_of(codec::ping_t{});
        for (std::size_t i = 0; i < behaviour.flood_pings; ++i)
          pings += ping;
        send(client, std::move(pings));
        return false;
      }
      if (behaviour.ping_every.count())
        asio::co_spawn(io, pinger(client, behaviour.ping_every), asio::detached);
      return true;
    }
    if (std::holds_alternative<codec::ping_t>(message)) {
      ++owner->pings;
      send(client, bytes_of(codec::pong_t{}));
    } else if (std::holds_alternative<codec::pong_t>(message)) {
      ++owner->pongs;
    } else if (auto* request = std::get_if<codec::connect_request_t>(&message)) {
      on_connect_request(client, request->device_id);
    }
    return true;
  }

  asio::awaitable<void> pinger(client_ptr_t client, std::chrono::milliseconds every) {
    auto self = shared_from_this();
    // Both conditions are tested again after the pause, during which the server may have stopped
    // or the client been closed.
    while (owner && !client->closed) {
      co_await pause(every);
      if (!owner || client->closed)
        co_return;
      send(client, bytes_of(codec::ping_t{}));
    }
  }

  std::string random_key() {
    // The distribution is over int because the standard does not allow character types there. Keys
    // can hold zero bytes, so they are handled as strings with a length.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string key(32, '\0');
    for (auto& c : key)
      c = static_cast<char>(byte(random));
    return key;
  }

  // Either answers with a fixed reply or creates a session and sends the invitations. The digest
  // is recorded first, so the test sees the request even when it stays unanswered.
  void on_connect_request(const client_ptr_t& client, const std::string& digest) {
    owner->connect_requests.push_back(digest);
    auto& behaviour = owner->behaviour;
    auto mode = behaviour.connect_reply;
    // These four replies need no session and ignore whether the device is there. The other modes
    // go on to the invitation and differ only in how the requester's copy is altered.
    switch (mode) {
    case connect_reply_t::respond:
      return send(client, bytes_of(codec::response_t{1, "not found"}));
    case connect_reply_t::oversize:
      return send(client, bytes_of(codec::response_t{1, std::string(300, 'x')}));
    case connect_reply_t::unexpected:
      return send(client, bytes_of(codec::pong_t{}));
    case connect_reply_t::silent:
      return;
    default:
      break;
    }
    client_ptr_t target;
    if (auto it = joined.find(digest); it != joined.end())
      target = it->second.lock();
    // A virtual device has no connection to invite; its key is left in `keys_for` for the test to
    // pick up.
    bool is_virtual = virtual_devices.count(digest) > 0;
    if (!target && !is_virtual)
      return send(client, bytes_of(codec::response_t{1, "not found"}));

    auto session = std::make_shared<session_t>();
    session->requester_key = random_key();
    session->target_key = random_key();
    owner->keys.push_back(session->requester_key);
    owner->keys.push_back(session->target_key);
    // Stored under both keys, so that join() finds the session whichever end comes first, and can
    // tell the ends apart by the key used.
    sessions[session->requester_key] = session;
    sessions[session->target_key] = session;
    auto port = session_acceptor.local_endpoint().port();
    if (is_virtual)
      owner->keys_for[digest] = session->target_key;
    // The invited device hears of the session before the requester does. The overrides from the
    // behaviour touch this invitation only.
    if (target)
      send(target, bytes_of(codec::session_invitation_t{behaviour.invitation_from.value_or(client->digest),
                                                        session->target_key,
                                                        behaviour.invitation_address.value_or("127.0.0.1"), port,
                                                        false}));
    // Normally the invitation names the device asked for. From a digest of 32 bytes the short form
    // makes 31 and the long one 33; the key stays valid in these modes.
    std::string from = digest;
    if (mode == connect_reply_t::other_from)
      from = std::string(32, '\x55');
    else if (mode == connect_reply_t::short_from)
      from.pop_back();
    else if (mode == connect_reply_t::long_from)
      from.push_back('\x01');
    auto address = mode == connect_reply_t::empty_address ? std::string() : std::string("127.0.0.1");
    auto invitation = bytes_of(codec::session_invitation_t{from, session->requester_key, address, port, false});
    // After the header come a 4-byte length, `from`, another 4-byte length and the key. With a
    // `from` of 32 bytes the cut is 4 + 32 + 4 + 10 = 50 bytes past the header, which leaves 22 of
    // the 32 key bytes for the second piece.
    if (mode == connect_reply_t::split) // the first piece ends inside the key
      return send_split(client, std::move(invitation), codec::header_size + 4 + from.size() + 4 + 10);
    send(client, std::move(invitation));
  }

  // -- session port ------------------------------------------------------------

  asio::awaitable<void> accept_sessions() {
    auto self = shared_from_this();
    while (owner) {
      boost::system::error_code ec;
      auto sock = co_await session_acceptor.async_accept(redirect(ec));
      if (ec || !owner)
        co_return;
      auto shared = std::make_shared<tcp::socket>(std::move(sock));
      // Kept so that stop() can close the socket while a join or a pipe waits on it. It also means
      // that a coroutine's return alone does not close it.
      session_sockets.push_back(shared);
      asio::co_spawn(io, join(shared), asio::detached);
    }
  }

  // Reads exactly one message, so that what the end sends next stays for the splice.
  asio::awaitable<void> join(socket_ptr_t sock) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    // The header is read alone, to learn the payload's size; then exactly that many bytes follow.
    // A plain read of what is available could swallow the first bytes meant for the other end.
    std::string bytes(codec::header_size, '\0');
    co_await asio::async_read(*sock, asio::buffer(bytes), redirect(ec));
    if (ec || !owner)
      co_return;
    std::uint32_t length = 0;
    // Bytes 8 to 11 hold the payload length, highest byte first: 00 00 00 24 in hex gives 36, the
    // size of a 32-byte key with its 4-byte length.
    for (int i = 8; i < 12; ++i)
      length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    // Tested before the resize, so that a bogus length cannot ask for up to 4 GiB.
    if (length > codec::max_payload)
      co_return;
    bytes.resize(codec::header_size + length);
    co_await asio::async_read(*sock, asio::buffer(bytes.data() + codec::header_size, length), redirect(ec));
    if (ec || !owner)
      co_return;
    auto result = codec::read_message(bytes);
    auto* wrapped = std::get_if<codec::wrapped_message_t>(&result);
    auto* request = wrapped ? std::get_if<codec::join_session_request_t>(&wrapped->message) : nullptr;
    if (!request)
      co_return;
    owner->session_joins.push_back(request->key);
    // No temporaries inside co_await expressions: GCC 12 destroys them wrongly.
    std::string reply;
    auto found = sessions.find(request->key);
    if (found == sessions.end()) {
      reply = bytes_of(codec::response_t{1, "not found"});
      co_await asio::async_write(*sock, asio::buffer(reply), redirect(ec));
      co_return;
    }
    // The shared_ptr is copied before the erase, which destroys the one in the map. Each key works
    // once, also when the behaviour below refuses the join; the other end's key keeps its own
    // entry.
    auto session = found->second;
    bool requester = request->key == session->requester_key;
    sessions.erase(found);
    switch (owner->behaviour.session_reply) {
    case session_reply_t::refuse:
      reply = bytes_of(codec::response_t{2, "refused"});
      co_await asio::async_write(*sock, asio::buffer(reply), redirect(ec));
      co_return;
    case session_reply_t::unexpected:
      reply = bytes_of(codec::ping_t{});
      co_await asio::async_write(*sock, asio::buffer(reply), redirect(ec));
      co_return;
    // The success response arrives as 5 bytes and, 50 ms later, the rest. The socket is not
    // entered in the session, so no splice follows.
    case session_reply_t::split: {
      reply = bytes_of(codec::response_t{0, "success"});
      co_await asio::async_write(*sock, asio::buffer(reply.data(), 5), redirect(ec));
      co_await pause(std::chrono::milliseconds(50));
      if (owner)
        co_await asio::async_write(*sock, asio::buffer(reply.data() + 5, reply.size() - 5), redirect(ec));
      co_return;
    }
    case session_reply_t::accept:
      break;
    }
    // Sent before the socket is entered in the session. The other way round, a pipe could start
    // and put the peer's bytes ahead of this response.
    reply = bytes_of(codec::response_t{0, "success"});
    co_await asio::async_write(*sock, asio::buffer(reply), redirect(ec));
    if (ec || !owner)
      co_return;
    (requester ? session->requester : session->target) = sock;
    // True only for the end that arrives second, so a session is spliced once. The first bytes of
    // an earlier session are cleared here.
    if (session->requester && session->target) {
      ++owner->splices;
      owner->requester_first_bytes.clear();
      asio::co_spawn(io, pipe(session->requester, session->target, true), asio::detached);
      asio::co_spawn(io, pipe(session->target, session->requester, false), asio::detached);
    }
  }

  // Copies one direction until a read or write fails or the server stops. `spliced_bytes` adds up
  // both directions; only the requester's first chunk is kept, at most 16384 bytes of it.
  asio::awaitable<void> pipe(socket_ptr_t from, socket_ptr_t to, bool from_requester) {
    auto self = shared_from_this();
    std::array<char, 16384> chunk;
    bool first = true;
    while (owner) {
      boost::system::error_code ec;
      auto n = co_await from->async_read_some(asio::buffer(chunk), redirect(ec));
      if (ec || !owner)
        break;
      if (first && from_requester)
        owner->requester_first_bytes.assign(chunk.data(), n);
      first = false;
      owner->spliced_bytes += n;
      co_await asio::async_write(*to, asio::buffer(chunk.data(), n), redirect(ec));
      if (ec)
        break;
    }
    // Closing both sockets also ends the pipe of the opposite direction, whose pending operation
    // then fails.
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  // -- writing -------------------------------------------------------------------

  void send(const client_ptr_t& client, std::string bytes) {
    // Queues the bytes and starts a writer if none is running. What is sent to a closed client is
    // dropped.
    if (client->closed)
      return;
    client->out.push_back(std::move(bytes));
    if (client->writing)
      return;
    // Set here and not in write_out(), which may begin later: a second send() in between would
    // start a second writer on the same stream.
    client->writing = true;
    asio::co_spawn(io, write_out(client), asio::detached);
  }

  void send_split(const client_ptr_t& client, std::string bytes, std::size_t first) {
    send(client, bytes.substr(0, first));
    // The lambda takes its values as parameters, which are copied into the coroutine's frame.
    // Captures would die with the temporary lambda while the coroutine still waits.
    asio::co_spawn(
        io,
        [](std::shared_ptr<impl_t> self, client_ptr_t client, std::string rest) -> asio::awaitable<void> {
          co_await self->pause(std::chrono::milliseconds(50));
          if (self->owner)
            self->send(client, std::move(rest));
        }(shared_from_this(), client, bytes.substr(first)),
        asio::detached);
  }

  asio::awaitable<void> write_out(client_ptr_t client) {
    auto self = shared_from_this();
    while (!client->out.empty() && !client->closed) {
      boost::system::error_code ec;
      // The buffer refers to the string in the queue, so it is popped only after the write. A
      // send() meanwhile may append, as push_back on a deque leaves references to its elements
      // valid.
      co_await asio::async_write(client->stream, asio::buffer(client->out.front()), redirect(ec));
      if (ec)
        break;
      client->out.pop_front();
    }
    client->writing = false;
  }

  // Closes the TCP socket without a TLS shutdown. Pending reads and writes complete with an error,
  // and `closed` keeps the loops from starting new ones.
  void close(client_t& client) {
    client.closed = true;
    boost::system::error_code ec;
    client.stream.lowest_layer().close(ec);
  }

  void stop() {
    // Comes first: the coroutines woken by the closes below must find null here, as the
    // relay_server_t may be gone by the time they resume.
    owner = nullptr;
    boost::system::error_code ec;
    protocol_acceptor.close(ec);
    session_acceptor.close(ec);
    for (auto& client : clients)
      close(*client);
    for (auto& sock : session_sockets)
      sock->close(ec);
  }

  asio::io_context& io;
  tcp::acceptor protocol_acceptor;
  tcp::acceptor session_acceptor;
  asio::ssl::context tls;
  // Null once stop() has run.
  relay_server_t* owner;
  // Accepted clients stay here until this object is destroyed, also after their connection has
  // ended.
  std::vector<client_ptr_t> clients;
  std::map<std::string, std::weak_ptr<client_t>> joined; ///< by digest
  std::vector<socket_ptr_t> session_sockets;
  // An entry goes away when its key is used in a join.
  std::map<std::string, std::shared_ptr<session_t>> sessions; ///< by either key
  std::set<std::string> virtual_devices;
  std::mt19937_64 random{std::random_device{}()};
};

namespace {
// Throws on failure, as the result initialises a member and a server without an identity cannot
// exist.
utils::key_pair_t make_identity() {
  auto pair = utils::generate_pair("relay");
  if (!pair)
    throw std::runtime_error("relay server: cannot make a key pair: " + pair.error().message());
  return std::move(pair.value());
}
} // namespace

// Members are initialised in the order of their declaration: the identity, the id made from it,
// then impl_t, which uses the identity. The accept loops are spawned here because
// shared_from_this() does not work inside impl_t's own constructor.
relay_server_t::relay_server_t(asio::io_context& io)
    : identity{make_identity()}, id{*model::device_id_t::from_cert(identity.cert_data)},
      impl_{std::make_shared<impl_t>(io, *this)} {
  asio::co_spawn(io, impl_->accept_protocol(), asio::detached);
  asio::co_spawn(io, impl_->accept_sessions(), asio::detached);
}

relay_server_t::~relay_server_t() { stop(); }

// May be called repeatedly; the destructor's call then does nothing. Coroutines still suspended
// hold their own reference to impl_t and end when the io_context runs them.
void relay_server_t::stop() {
  if (!impl_)
    return;
  impl_->stop();
  impl_.reset();
}

// Not to be called after stop(), which leaves `impl_` null. The same goes for session_port(),
// uri() and add_virtual_device().
std::uint16_t relay_server_t::port() const noexcept { return impl_->protocol_acceptor.local_endpoint().port(); }

std::uint16_t relay_server_t::session_port() const noexcept {
  return impl_->session_acceptor.local_endpoint().port();
}

// Reads the ping interval at each call, so the behaviour must be set before the URI is handed out.
std::string relay_server_t::uri() const {
  return fmt::format("relay://127.0.0.1:{}/?id={}&pingInterval={}", port(), id.get_value(), behaviour.ping_interval);
}

void relay_server_t::add_virtual_device(const model::device_id_t& device) {
  impl_->virtual_devices.insert(std::string(device.get_sha256()));
}

// Starts from an explicit array so that no URIs give an empty list and not null. The location is
// made up and the same for each relay.
std::string relay_server_t::list_json(const std::vector<std::string>& uris) {
  auto relays = nlohmann::json::array();
  for (auto& uri : uris)
    relays.push_back({{"url", uri},
                      {"location",
                       {{"latitude", 52.5},
                        {"longitude", 13.25},
                        {"city", "Testville"},
                        {"country", "TL"},
                        {"continent", "Loopback"}}}});
  return nlohmann::json{{"relays", relays}}.dump();
}

// Builds a second text in which hex dumps run on without breaks, then looks for each 8-byte window
// of the secret in both texts. "ab cd", a newline and "0010: ef 01" become "abcdef01". A secret
// shorter than 8 bytes has no window and gives false.
bool mentions_secret(const std::vector<std::string>& lines, const std::string& secret) {
  std::string all;
  for (auto& line : lines)
    all += line + "\n";
  // A dump breaks its lines as "\n0020: "; without those and the blanks its bytes run on.
  std::string hex_only;
  for (std::size_t at = 0; at < all.size(); ++at) {
    auto is_hex = [&](std::size_t i) { return i < all.size() && std::isxdigit(static_cast<unsigned char>(all[i])); };
    // Matches a newline, four hex digits and ": ", 7 characters in all; adding 6 and the loop's
    // own step skip them. The digit tests come first, as they ensure that at + 5 is within what
    // compare() accepts.
    if (all[at] == '\n' && is_hex(at + 1) && is_hex(at + 2) && is_hex(at + 3) && is_hex(at + 4) &&
        all.compare(at + 5, 2, ": ") == 0) {
      at += 6;
      continue;
    }
    // Other characters stay, plain newlines too, so that digits of unrelated lines do not run
    // together.
    if (all[at] != ' ')
      hex_only.push_back(all[at]);
  }
  std::transform(hex_only.begin(), hex_only.end(), hex_only.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::size_t window = 8;
  // A 32-byte key gives 25 windows, starting at 0 to 24. Written as a sum, since `secret.size() -
  // window` would wrap around for a short secret.
  for (std::size_t at = 0; at + window <= secret.size(); ++at) {
    auto part = secret.substr(at, window);
    std::string hex;
    for (unsigned char c : part)
      hex += fmt::format("{:02x}", c);
    if (all.find(part) != std::string::npos || hex_only.find(hex) != std::string::npos)
      return true;
  }
  return false;
}

} // namespace tallowmere::test::relay
