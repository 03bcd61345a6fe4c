#pragma once
// Tracks an actor's live subscriptions, hands the confirmations of the subscription protocol to
// the actor, and holds the actor's shutdown until every subscription is gone.

#include "trellis/plugin/plugin_base.h"

namespace trellis::plugin {

class lifetime_plugin_t : public plugin_base_t {
public:
  TRELLIS_PLUGIN_IDENTITY(lifetime_plugin_t)

  void activate(actor_base_t* actor) noexcept override;
  void deactivate() noexcept override;
  bool handle_shutdown(request_message_t<payload::shutdown_request_t>* request) noexcept override;
  bool handle_unsubscription(const binding_t& binding, bool external) noexcept override;

  virtual void on_subscription(message_t<payload::subscription_confirmation_t>& message) noexcept;
  virtual void on_unsubscription(message_t<payload::unsubscription_confirmation_t>& message) noexcept;
  virtual void on_unsubscription_external(message_t<payload::external_unsubscription_t>& message) noexcept;

  void track(const binding_record_ptr_t& record) noexcept { tracked.push_back(record); }
  void unsubscribe(const binding_record_ptr_t& record) noexcept;
  void unsubscribe_all() noexcept;

  binding_records_t tracked;

private:
  bool only_one_deactivating() const noexcept;
};

} // namespace trellis::plugin
