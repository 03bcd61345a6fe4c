#pragma once
// The fixture of the peer session tests: a real event loop with a started supervisor (which
// plays the peer supervisor: it owns the session), a cluster that knows the peer device, a
// coordinator and a controller stand-in, a scripted peer with its own certificate, and the
// session over a real TLS connection to it on loopback, verified as the initiator would.
// Header only: the programs that include it link the model and transport test helpers.

#include "net/peer_actor.h"
#include "net/support/bep_peer.h"

#include "model/support/model.h"
#include "transport/support/fixture.h"
#include "transport/stream.h"
#include "utils/constants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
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

struct session_fixture_t : ::testing::Test {
  session_fixture_t() {
    cluster = make_cluster();
    peer_device = model::device_t::create(remote.id, "remote", "").value();
    cluster->get_devices().put(peer_device);
    folder = add_folder(*cluster, "f1");
    peer_folder = share(*cluster, *folder, peer_device);
    bep.rx_buff_size = 16777216;
    bep.tx_buff_limit = 8388608;
    bep.connect_timeout = 5000;
    bep.request_timeout = 60000;
    bep.tx_timeout = 60000;
    bep.rx_timeout = 60000;
    bep.blocks_max_requested = 16;
    bep.blocks_simultaneous_write = 32;
    coordinator = loop.sup->create_actor<coordinator_t>().timeout(3s).finish();
    coordinator->cluster = cluster;
    controller = loop.sup->create_actor<controller_t>().timeout(3s).finish();
    deliver();
    EXPECT_TRUE(run_until([&] {
      return coordinator->get_state() == trellis::state_t::operational &&
             controller->get_state() == trellis::state_t::operational;
    }));
  }

  ~session_fixture_t() override {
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

  /// A TLS connection to a new scripted peer, shaken hands and verified against its id.
  void connect() {
    peer = std::make_unique<bep_peer_t>(loop.io, remote.pair);
    auto port = peer->port();
    auto uri = utils::parse("tcp://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(uri);
    transport = transport::create_client_tls_stream(loop.sup.get(), &own.pair, remote.id, *uri, false,
                                                    constants::protocol_name);
    transport_test::outcome_t<tcp::endpoint> connected;
    transport_test::connect(*transport, loop.loopback(port), connected);
    ASSERT_TRUE(run_until([&] { return connected.done(); }));
    ASSERT_TRUE(connected.value);
    endpoint = *connected.value;
    transport_test::outcome_t<transport_test::handshake_result_t> shaken;
    transport_test::handshake(*transport, shaken);
    ASSERT_TRUE(run_until([&] { return shaken.done() && peer->ready(); }));
    ASSERT_TRUE(shaken.value);
    ASSERT_TRUE(shaken.value->peer);
    ASSERT_EQ(*shaken.value->peer, remote.id);
  }

  /// The session over the connection; operational on return.
  void start_session() {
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
    ASSERT_TRUE(session);
    deliver();
    ASSERT_TRUE(run_until([&] { return session->get_state() >= trellis::state_t::operational; }));
  }

  /// A session that has said Hello both ways and reported the device online.
  void open(const std::string& with_hello = {}) {
    ASSERT_NO_FATAL_FAILURE(connect());
    peer->write(hello_bytes("remote-device") + with_hello);
    auto reports = coordinator->reports.size();
    ASSERT_NO_FATAL_FAILURE(start_session());
    ASSERT_TRUE(run_until([&] { return peer->count(0) == 1 && coordinator->reports.size() > reports; }));
    ASSERT_EQ(coordinator->reports.back().state, model::device_state_t::online);
  }

  /// As open, and the controller has started the session's reading.
  void open_controlled(const std::string& with_hello = {}) {
    ASSERT_NO_FATAL_FAILURE(open(with_hello));
    controller->start_reading(session->get_address());
    deliver();
    run_for(20ms);
  }

  bool ended() const { return session && session->get_state() == trellis::state_t::shut_down; }
  bool wait_end() { return run_until([&] { return ended(); }); }

  /// Shuts a running session down and waits for it.
  void end_session() {
    if (session && !ended()) {
      session->do_shutdown();
      deliver();
      EXPECT_TRUE(wait_end());
    }
    session.reset();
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

  /// The reason of the one Close the peer received, or a text saying there was none.
  std::string close_reason() const {
    auto closes = peer->all<proto::Close>();
    if (closes.size() != 1)
      return "<" + std::to_string(closes.size()) + " closes>";
    return closes[0]->reason();
  }

  log_lines_t log;
  transport_test::loop_t loop;
  transport_test::identity_t own{"own"};
  transport_test::identity_t remote{"remote"};
  model::cluster_ptr_t cluster;
  model::device_ptr_t peer_device;
  model::folder_ptr_t folder;
  model::folder_info_ptr_t peer_folder;
  config::bep_config_t bep;
  std::unique_ptr<bep_peer_t> peer;
  transport::stream_sp_t transport;
  tcp::endpoint endpoint;
  std::chrono::steady_clock::time_point started_at;
  boost::intrusive_ptr<coordinator_t> coordinator;
  boost::intrusive_ptr<controller_t> controller;
  boost::intrusive_ptr<net::peer_actor_t> session;
};

} // namespace tallowmere::test::session
