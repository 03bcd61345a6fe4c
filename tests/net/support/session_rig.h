#pragma once
// Everything a peer session needs around it, for the session tests and the session benchmark:
// a real event loop with a started supervisor (which plays the peer supervisor: it owns the
// session), a cluster that knows the peer device and shares a folder with it, the coordinator
// and controller stand-ins, and the session over a real TLS connection to a peer on loopback,
// verified as the initiator would. Header only: the programs that include it link the model and
// transport test helpers.

#include "net/peer_actor.h"
#include "net/support/bep_peer.h"

#include "model/support/model.h"
#include "transport/support/fixture.h"
#include "transport/stream.h"
#include "utils/constants.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace tallowmere::test::session {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

/// The text of an error's innermost code: "category/value".
inline std::string code_of(const trellis::extended_error_ptr_t& error) {
  if (!error)
    return "(none)";
  auto root = error->root();
  return std::string(root->ec.category().name()) + "/" + std::to_string(root->ec.value());
}

struct session_rig_t {
  session_rig_t() {
    cluster = make_cluster();
    peer_device = model::device_t::create(remote.id, "remote", "").value();
    cluster->get_devices().put(peer_device);
    folder = add_folder(*cluster, "f1");
    peer_folder = share(*cluster, *folder, peer_device);
    bep = {16777216, 8388608, 5000, 60000, 60000, 60000, 16, 32};
    coordinator = loop.sup->create_actor<coordinator_t>().timeout(3s).finish();
    coordinator->cluster = cluster;
    controller = loop.sup->create_actor<controller_t>().timeout(3s).finish();
    deliver();
    if (!run_until([&] {
          return coordinator->get_state() == trellis::state_t::operational &&
                 controller->get_state() == trellis::state_t::operational;
        }))
      throw std::runtime_error("the stand-ins did not start");
  }

  ~session_rig_t() {
    end_session();
    controller.reset();
    coordinator.reset();
  }

  /// Runs the loop until the predicate holds; false when the deadline passed first.
  bool run_until(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = 30s) {
    return loop.run_until(predicate, deadline);
  }
  /// Runs the loop for a while, whatever happens.
  void run_for(std::chrono::milliseconds duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    loop.run_until([&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
  }
  /// What the test sent from outside a handler goes out with the loop's next delivery pass.
  void deliver() {
    boost::asio::post(*loop.strand, [s = loop.sup] { s->do_process(); });
  }

  /// Our side of a TLS connection to the peer listening on `port`, shaken hands and verified
  /// against the peer's id; empty on success, else what failed.
  std::string dial(std::uint16_t port, const std::function<bool()>& peer_ready) {
    auto uri = utils::parse("tcp://127.0.0.1:" + std::to_string(port) + "/");
    transport = transport::create_client_tls_stream(loop.sup.get(), &own.pair, remote.id, *uri, false,
                                                    constants::protocol_name);
    transport_test::outcome_t<tcp::endpoint> connected;
    transport_test::connect(*transport, loop.loopback(port), connected);
    if (!run_until([&] { return connected.done(); }) || !connected.value)
      return "no connection";
    endpoint = *connected.value;
    transport_test::outcome_t<transport_test::handshake_result_t> shaken;
    transport_test::handshake(*transport, shaken);
    if (!run_until([&] { return shaken.done() && peer_ready(); }) || !shaken.value)
      return "no handshake";
    if (!shaken.value->peer || !(*shaken.value->peer == remote.id))
      return "not the expected peer";
    return {};
  }

  /// The session over the dialled connection; true when it is operational.
  bool start_session() {
    started_at = std::chrono::steady_clock::now();
    session = loop.sup->create_actor<net::peer_actor_t>()
                  .timeout(3s)
                  .device_name("own-device")
                  .peer_device_id(remote.id)
                  .bep_config(bep)
                  .transport(std::move(transport))
                  .coordinator(coordinator->get_address())
                  .cluster(cluster)
                  .peer_endpoint(endpoint)
                  .peer_proto("tcp")
                  .finish();
    if (!session)
      return false;
    deliver();
    return run_until([&] { return session->get_state() >= trellis::state_t::operational; });
  }

  bool ended() const { return session && session->get_state() == trellis::state_t::shut_down; }
  bool wait_end() { return run_until([&] { return ended(); }); }

  /// Shuts a running session down and waits for it; false when it did not end.
  bool end_session() {
    bool done = true;
    if (session && !ended()) {
      session->do_shutdown();
      deliver();
      done = wait_end();
    }
    session.reset();
    return done;
  }

  /// A file of the peer in the shared folder, its blocks in the cluster.
  model::file_info_ptr_t peer_file(const std::string& name, std::int32_t block_size, int blocks,
                                   std::uint64_t first_hash = 1) {
    auto info = make_proto_file(name, std::int64_t{block_size} * blocks, block_size, blocks, first_hash);
    auto file = model::file_info_t::create(cluster->next_uuid(), info, peer_folder.get()).value();
    for (int i = 0; i < blocks; ++i) {
      auto block = model::block_info_t::create_from_proto(info.blocks(i)).value();
      cluster->get_blocks().put(block);
      file->assign_block(block, static_cast<std::size_t>(i));
    }
    peer_folder->add(file, false);
    return file;
  }
  static model::file_block_t block_of(const model::file_info_ptr_t& file, std::uint32_t index) {
    return model::file_block_t{file->get_block(index).get(), file.get(), index, false};
  }

  transport_test::loop_t loop;
  transport_test::identity_t own{"own"};
  transport_test::identity_t remote{"remote"};
  model::cluster_ptr_t cluster;
  model::device_ptr_t peer_device;
  model::folder_ptr_t folder;
  model::folder_info_ptr_t peer_folder;
  config::bep_config_t bep;
  transport::stream_sp_t transport;
  tcp::endpoint endpoint;
  std::chrono::steady_clock::time_point started_at;
  boost::intrusive_ptr<coordinator_t> coordinator;
  boost::intrusive_ptr<controller_t> controller;
  boost::intrusive_ptr<net::peer_actor_t> session;
};

} // namespace tallowmere::test::session
