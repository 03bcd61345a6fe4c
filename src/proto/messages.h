#pragma once

/// Received BEP messages: one uniquely owned message object per variant, handed on by move.

#include "proto/bep.pb.h"

#include <cstddef>
#include <memory>
#include <variant>

namespace tallowmere::proto {

/// One received message. For framed messages the index is the MessageType number plus one;
/// alternative 0 holding a null pointer means "no whole message yet".
using bep_message_t = std::variant<std::unique_ptr<Hello>, std::unique_ptr<ClusterConfig>, std::unique_ptr<Index>,
                                   std::unique_ptr<IndexUpdate>, std::unique_ptr<Request>,
                                   std::unique_ptr<Response>, std::unique_ptr<DownloadProgress>,
                                   std::unique_ptr<Ping>, std::unique_ptr<Close>>;

namespace message {

/// What the frame reader cut from the input: the message and the bytes it occupied
/// (both empty when more input is needed).
struct wrapped_message_t {
  bep_message_t message;
  std::size_t consumed = 0;
};

} // namespace message

} // namespace tallowmere::proto
