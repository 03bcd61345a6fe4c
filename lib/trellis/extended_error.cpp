/*
 * Creates error links and reads them from the outermost inwards. Each link holds a counted
 * reference to its cause, so keeping the outermost one keeps the whole chain.
 */
#include "trellis/extended_error.h"

#include "trellis/stringifier.h"

namespace trellis {

extended_error_t::extended_error_t(std::string context_, const std::error_code& ec_, extended_error_ptr_t next_,
                                   message_ptr_t request_) noexcept
    : context{std::move(context_)}, ec{ec_}, next{std::move(next_)}, request{std::move(request_)} {}

extended_error_t::~extended_error_t() = default;

// For context "a" with a request timeout caused by "b" being already linked, the result is "a
// request timeout <- b already linked".
std::string extended_error_t::message(const message_stringifier_t* stringifier) const {
  std::string r = context;
  r += ' ';
  r += ec.message();
  if (request && stringifier) {
    r += " [";
    r += stringifier->stringify(*request);
    r += ']';
  }
  if (next) {
    r += " <- ";
    r += next->message();
  }
  return r;
}

extended_error_ptr_t extended_error_t::root() const noexcept {
  auto* e = this;
  while (e->next)
    e = e->next.get();
  // The counted pointer type is non-const, hence the cast. The link must live on the heap, as
  // make_error arranges, because the last release deletes it.
  return extended_error_ptr_t(const_cast<extended_error_t*>(e));
}

extended_error_ptr_t make_error(const std::string& context, const std::error_code& ec,
                                const extended_error_ptr_t& next, const message_ptr_t& request) noexcept {
  return extended_error_ptr_t(new extended_error_t(context, ec, next, request));
}

} // namespace trellis
