#pragma once
// Links between actors: a client declares that it depends on a server. While linked, the server
// does not finish its shutdown before the client has let go, and a client whose server goes away
// is told so and, by default, shuts down. Both sides live in every actor.

#include "trellis/plugin/plugin_base.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace trellis::plugin {

using link_callback_t = std::function<void(const extended_error_ptr_t&)>;

class link_client_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(link_client_plugin_t)

  using unlink_reaction_t = std::function<bool(request_message_t<payload::unlink_request_t>&)>;

  void activate(actor_base_t* actor) noexcept override;
  bool handle_init(request_message_t<payload::initialize_actor_t>* request) noexcept override;
  bool handle_shutdown(request_message_t<payload::shutdown_request_t>* request) noexcept override;

  /// Asks to be linked to the server; the actor's initialization waits for the answer.
  virtual void link(const address_ptr_t& server, bool operational_only, link_callback_t callback = {}) noexcept;
  virtual void on_link_response(response_message_t<payload::link_request_t>& message) noexcept;
  virtual void on_unlink_request(request_message_t<payload::unlink_request_t>& message) noexcept;

  /// The default handling of an unlink request; call it for a request the reaction kept.
  void process_unlink_request(request_message_t<payload::unlink_request_t>& message) noexcept;

  struct server_link_t {
    link_callback_t callback;
    std::uint32_t state = 0; // 0 linking, 1 linked
    request_id_t request_id = 0;
    address_ptr_t server;
  };

  std::unordered_map<const address_t*, server_link_t> servers;
  unlink_reaction_t unlink_reaction;
  std::vector<request_ptr_t<payload::unlink_request_t>> unlink_queue;
  bool configured = false;

private:
  void answer_unlink_requests(bool shutdown_allowed) noexcept;
  bool own_clients() const noexcept;
};

class link_server_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(link_server_plugin_t)

  void activate(actor_base_t* actor) noexcept override;
  bool handle_shutdown(request_message_t<payload::shutdown_request_t>* request) noexcept override;
  void handle_start(message_t<payload::start_actor_t>* message) noexcept override;

  virtual void on_link_request(request_message_t<payload::link_request_t>& message) noexcept;
  virtual void on_unlink_response(response_message_t<payload::unlink_request_t>& message) noexcept;
  virtual void on_unlink_notify(message_t<payload::unlink_notify_t>& message) noexcept;
  virtual bool has_clients() const noexcept { return !clients.empty(); }
  virtual void unlink_clients() noexcept;

  struct client_link_t {
    std::uint32_t state = 0; // 0 waiting for the server's start, 1 linked, 2 unlinking
    request_ptr_t<payload::link_request_t> link_request;
    std::optional<request_id_t> unlink_request;
    address_ptr_t client;
  };

  std::unordered_map<const address_t*, client_link_t> clients;
};

} // namespace trellis::plugin
