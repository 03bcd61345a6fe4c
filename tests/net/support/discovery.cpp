/*
 * Builds ids, URIs and clusters for the discovery tests and runs an actor that applies contact
 * diffs to its cluster. A lookup or an own-address change is only sent to the actor's own address,
 * so the cluster and the recorded lists change later, when the event loop delivers the message.
 * run_until turns that loop until the test's condition holds.
 */
#include "net/support/discovery.h"

#include "model/device.h"
#include "model/diff/modify/update_contact.h"

#include <gtest/gtest.h>

namespace tallowmere::test::discovery {

model::device_id_t make_device_id(char fill) {
  // A refused digest fails the test but still yields a default id, so the caller can go on.
  auto id = model::device_id_t::from_sha256(std::string(32, fill));
  EXPECT_TRUE(id);
  return id ? *id : model::device_id_t{};
}

std::vector<utils::URI> make_uris(const std::vector<std::string>& texts) {
  std::vector<utils::URI> uris;
  for (auto& text : texts) {
    auto uri = utils::parse(text);
    EXPECT_TRUE(uri) << text;
    // A text that does not parse is left out, so the result can be shorter than the input.
    if (uri)
      uris.push_back(std::move(*uri));
  }
  return uris;
}

std::vector<std::string> texts_of(const std::vector<utils::URI>& uris) {
  std::vector<std::string> texts;
  for (auto& uri : uris)
    texts.push_back(uri.full);
  return texts;
}

model::cluster_ptr_t make_cluster(const model::device_id_t& local, const std::vector<std::string>& uris,
                                  const std::vector<model::device_id_t>& peers) {
  model::device_ptr_t device(new model::local_device_t(local, "local", "local"));
  device->assign_uris(make_uris(uris));
  model::cluster_ptr_t cluster(new model::cluster_t(device, 1, 32));
  // The devices map gets the same device pointer the cluster was made with, not a second device
  // with the same id.
  cluster->get_devices().put(device);
  for (auto& peer : peers) {
    auto created = model::device_t::create(peer, "peer", "peer");
    EXPECT_TRUE(created);
    if (created)
      cluster->get_devices().put(created.value());
  }
  return cluster;
}

void coordinator_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("net::coordinator", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name("net::coordinator", address);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&coordinator_t::on_contact_update);
    starter.subscribe_actor(&coordinator_t::on_announce);
  }
}

void coordinator_t::lookup(const model::device_id_t& device) {
  send<net::payload::discovery_notification_t>(address, device);
}

void coordinator_t::change_own_uris(const std::vector<std::string>& uris) {
  // The diff is built against the cluster as it is now but applied only on delivery.
  model::diff::contact_diff_ptr_t diff(
      new model::diff::modify::update_contact_t(*cluster, cluster->get_device()->device_id(), make_uris(uris)));
  send<model::payload::contact_update_t>(address, std::move(diff), nullptr);
}

void coordinator_t::on_contact_update(trellis::message_t<model::payload::contact_update_t>& message) noexcept {
  auto& diff = *message.payload.diff;
  auto applied = diff.apply(*cluster);
  EXPECT_TRUE(applied) << applied.error().message();
  // Recorded even when applying failed, so a test still sees what arrived.
  updates.push_back({message.payload.diff, message.payload.custom});
  // Other kinds of contact diff appear in `updates` only, so the two lists need not have equal
  // lengths.
  if (auto update = dynamic_cast<const model::diff::modify::update_contact_t*>(&diff))
    contacts.push_back({update->device, texts_of(update->uris), update->self, message.payload.custom});
}

void coordinator_t::on_announce(net::message::announce_notification_t& message) noexcept {
  announcements.push_back(message.payload.source);
}

bool run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the deadline, so one that already holds succeeds without
  // running the loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // the restart.
    if (io.stopped())
      io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

} // namespace tallowmere::test::discovery
