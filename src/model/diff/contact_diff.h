#pragma once

/// Contact diffs: how devices can be reached; applied on the network thread only.

#include "base_diff.h"

namespace tallowmere::model::diff {

struct contact_diff_t : generic_diff_t<tag::contact> {};

using contact_diff_ptr_t = boost::intrusive_ptr<contact_diff_t>;

} // namespace tallowmere::model::diff
