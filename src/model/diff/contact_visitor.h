#pragma once

/// The contact visitor: one operation per contact diff class; each default does nothing.

#include "base_diff.h"

namespace tallowmere::model::diff {

namespace modify {
struct update_contact_t;
struct connect_request_t;
struct relay_connect_request_t;
} // namespace modify

template <> struct generic_visitor_t<tag::contact> {
  virtual ~generic_visitor_t();

  virtual outcome::result<void> operator()(const modify::update_contact_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::connect_request_t&, void* custom);
  virtual outcome::result<void> operator()(const modify::relay_connect_request_t&, void* custom);
};

using contact_visitor_t = generic_visitor_t<tag::contact>;

} // namespace tallowmere::model::diff
