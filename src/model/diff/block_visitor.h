#pragma once

/// The block visitor: one operation per block diff class; each default does nothing.

#include "base_diff.h"

namespace tallowmere::model::diff {

namespace modify {
struct append_block_t;
struct block_ack_t;
struct block_rej_t;
struct blocks_availability_t;
struct clone_block_t;
} // namespace modify

template <> struct generic_visitor_t<tag::block> {
  virtual ~generic_visitor_t();

  virtual outcome::result<void> operator()(const modify::append_block_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::block_ack_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::block_rej_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::blocks_availability_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::clone_block_t&, void* custom);
};

using block_visitor_t = generic_visitor_t<tag::block>;

} // namespace tallowmere::model::diff
