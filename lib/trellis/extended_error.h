#pragma once
// A chain of errors built from the root cause outwards: each link names who reported it, what went
// wrong, what caused it and, optionally, the request that failed. Immutable once made, shared
// between threads through its atomic count.

#include "trellis/error_code.h"
#include "trellis/forward.h"
#include "trellis/message.h"

#include <string>
#include <system_error>

namespace trellis {

struct extended_error_t : boost::intrusive_ref_counter<extended_error_t, counter_policy_t> {
  extended_error_t(std::string context_, const std::error_code& ec_, extended_error_ptr_t next_,
                   message_ptr_t request_) noexcept;
  ~extended_error_t();

  /// "context text" then " [request]" (only with a stringifier) then " <- " and the cause.
  std::string message(const message_stringifier_t* stringifier = nullptr) const;

  /// The innermost link of the chain (the error itself when it has no cause).
  extended_error_ptr_t root() const noexcept;

  std::string context;
  std::error_code ec;
  extended_error_ptr_t next;
  message_ptr_t request;
};

extended_error_ptr_t make_error(const std::string& context, const std::error_code& ec,
                                const extended_error_ptr_t& next = {}, const message_ptr_t& request = {}) noexcept;

} // namespace trellis
