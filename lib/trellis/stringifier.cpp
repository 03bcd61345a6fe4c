/*
 * Turns a message into text by comparing its type identity with the runtime's known payload types
 * one after another. The first match writes its own form, unknown types fall back to the demangled
 * type name, and the destination is appended in either case. A message that wraps another is
 * rendered by recursion.
 */
#include "trellis/stringifier.h"

#include "trellis/actor_base.h"
#include "trellis/messages.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <typeinfo>

namespace trellis {

std::string message_stringifier_t::stringify(const message_base_t& message) const {
  std::stringstream out;
  stringify_to(out, message);
  return out.str();
}

namespace {

// The demangler allocates its result with malloc, hence the release through std::free. "3foo"
// becomes "foo"; on failure the raw text is returned unchanged.
std::string demangle(const char* raw) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(raw);
}

const void* ptr(const address_ptr_t& a) { return a.get(); }

// A checked downcast: the identity comparison must succeed before the static_cast is valid, and a
// mismatch gives null, so callers can test and use the result in one condition.
template <typename P> const message_t<P>* as(const message_base_t& m) {
  return m.type == message_t<P>::message_type ? static_cast<const message_t<P>*>(&m) : nullptr;
}

// Tags 0 to 3 print as a letter, other values print nothing before the colon. Tag 1 gives "{P :
// address / message type}", and a missing handler leaves the type empty.
void point(std::ostream& out, const binding_t& b) {
  out << "{";
  switch (static_cast<std::uint32_t>(b.owner_tag)) {
  case 0: out << "A"; break;
  case 1: out << "P"; break;
  case 2: out << "S"; break;
  case 3: out << "F"; break;
  default: break;
  }
  out << " : " << ptr(b.address) << " / " << (b.handler ? demangled_name(b.handler->message_type()) : "") << "}";
}

// Writes nothing for a null error, so a successful response simply ends after its regular fields.
void fail(std::ostream& out, const extended_error_ptr_t& error) {
  if (error)
    out << ", fail:" << error->message();
}

} // namespace

// The identity is read as a C string, so it must point to the null-terminated raw type name and
// not to an arbitrary unique object.
std::string demangled_name(const void* type_identity) { return demangle(static_cast<const char*>(type_identity)); }

namespace misc {

void default_stringifier_t::stringify_to(std::ostream& stream, const message_base_t& message) const {
  if (!try_visit(stream, message))
    stream << "[?] " << demangled_name(message.type);
  // Added here and not in try_visit, so nested messages also show their own destination.
  stream << " => " << ptr(message.address);
}

// The one-line branches use the comma operator: the text is written first, then the expression
// yields true.
bool default_stringifier_t::try_visit(std::ostream& out, const message_base_t& m) const {
  using namespace payload;
  if (auto* x = as<unsubscription_confirmation_t>(m))
    return out << "t::unsubscription ", point(out, x->payload.binding), true;
  if (auto* x = as<external_unsubscription_t>(m))
    return out << "t::unsubscription_external ", point(out, x->payload.binding), true;
  if (auto* x = as<subscription_confirmation_t>(m))
    return out << "t::subscription ", point(out, x->payload.binding), true;
  if (auto* x = as<external_subscription_t>(m))
    return out << "t::external_subscription ", point(out, x->payload.binding), true;
  if (auto* x = as<commit_unsubscription_t>(m))
    return out << "t::commit_unsubscription ", point(out, x->payload.binding), true;
  // The wrapped message goes through the virtual stringify_to, so a derived class's rendering
  // applies inside too. A wrapped start message reads "t::handler_call {t::start_trigger @ X => X}
  // @ actor", after which the outer destination follows.
  if (auto* x = as<handler_call_t>(m)) {
    out << "t::handler_call {";
    stringify_to(out, *x->payload.message);
    out << "} @ " << static_cast<const void*>(x->payload.handler->actor);
    return true;
  }
  if (auto* x = as<wrapped_request_t<initialize_actor_t>>(m))
    return out << "t::init_request #" << x->payload.id << " > " << ptr(x->address), true;
  if (auto* x = as<wrapped_response_t<initialize_actor_t>>(m)) {
    // A response carries the request it answers; id and origin are taken from there, so a request
    // and its response can be matched by number, as in "#5" on both lines.
    auto& q = x->payload.request->payload;
    out << "t::init_response #" << q.id << " > " << ptr(q.origin);
    return fail(out, x->payload.error), true;
  }
  if (as<start_actor_t>(m))
    return out << "t::start_trigger @ " << ptr(m.address), true;
  if (auto* x = as<shutdown_trigger_t>(m)) {
    out << "t::shutdown_trigger @ " << ptr(x->payload.actor_address);
    // The reason is optional and is left out when null.
    if (x->payload.reason)
      out << " : " << x->payload.reason->message();
    return true;
  }
  if (auto* x = as<wrapped_request_t<shutdown_request_t>>(m)) {
    out << "t::shutdown_request # " << x->payload.id << " > " << ptr(x->payload.origin);
    if (auto& reason = x->payload.request_payload.reason)
      out << " : " << reason->message();
    return true;
  }
  if (auto* x = as<wrapped_response_t<shutdown_request_t>>(m)) {
    auto& q = x->payload.request->payload;
    out << "t::shutdown_response # " << q.id << " > " << ptr(q.origin);
    return fail(out, x->payload.error), true;
  }
  if (auto* x = as<create_actor_t>(m)) {
    // Applying typeid to the dereferenced actor yields its dynamic type, so the concrete class is
    // printed and not actor_base_t.
    auto& actor = *x->payload.actor;
    return out << "t::create_actor @ " << ptr(m.address) << " : " << demangle(typeid(actor).name()), true;
  }
  if (auto* x = as<spawn_actor_t>(m))
    return out << "t::spawn_actor @{ " << ptr(m.address) << " -> " << ptr(x->payload.spawner_address) << "}", true;
  if (auto* x = as<wrapped_request_t<registration_request_t>>(m)) {
    auto& p = x->payload.request_payload;
    return out << "t::registration_request # " << x->payload.id << " '" << p.service_name << "' @ "
               << ptr(p.service_address),
           true;
  }
  if (auto* x = as<wrapped_response_t<registration_request_t>>(m)) {
    // The result itself names no service, so name and address come from the original request.
    auto& q = x->payload.request->payload;
    out << "t::registration_response # " << q.id << " '" << q.request_payload.service_name << "' @ "
        << ptr(q.request_payload.service_address);
    return fail(out, x->payload.error), true;
  }
  if (auto* x = as<deregistration_notify_t>(m))
    return out << "t::deregistration_notify @ " << ptr(x->payload.service_address), true;
  if (auto* x = as<deregistration_service_t>(m))
    return out << "t::deregistration_service '" << x->payload.service_name << "'", true;
  if (auto* x = as<wrapped_request_t<discovery_request_t>>(m))
    return out << "t::discovery_request '" << x->payload.request_payload.service_name << "'", true;
  // Shared by both discovery responses. The label brings the opening quote and the lambda adds the
  // closing one. The line then ends in either an error or an address: "'db', fail:..." or "'db' ->
  // @ address".
  auto discovery_result = [&](const char* label, const std::string& name, const extended_error_ptr_t& error,
                              const address_ptr_t& found) {
    out << label << name << "'";
    if (error)
      fail(out, error);
    else
      out << " -> @ " << ptr(found);
    return true;
  };
  if (auto* x = as<wrapped_response_t<discovery_request_t>>(m))
    return discovery_result("t::discovery_response '", x->payload.request->payload.request_payload.service_name,
                            x->payload.error, x->payload.result.service_address);
  if (auto* x = as<wrapped_request_t<discovery_promise_t>>(m))
    return out << "t::discovery_promise '" << x->payload.request_payload.service_name << "'", true;
  if (auto* x = as<wrapped_response_t<discovery_promise_t>>(m))
    return discovery_result("t::discovery_future '", x->payload.request->payload.request_payload.service_name,
                            x->payload.error, x->payload.result.service_address);
  // Shows who cancels; the id of the cancelled promise is not printed.
  if (auto* x = as<cancellation_t<discovery_promise_t>>(m))
    return out << "t::discovery_cancel @ " << ptr(x->payload.source), true;
  if (auto* x = as<wrapped_request_t<link_request_t>>(m))
    return out << "t::link_request @ " << ptr(m.address) << "-> @ " << ptr(x->payload.origin), true;
  if (auto* x = as<wrapped_response_t<link_request_t>>(m)) {
    out << "t::link_response @ " << ptr(x->payload.request->payload.origin);
    return fail(out, x->payload.error), true;
  }
  if (auto* x = as<unlink_notify_t>(m))
    return out << "t::unlink_notify @ " << ptr(x->payload.client_address), true;
  if (auto* x = as<wrapped_request_t<unlink_request_t>>(m))
    return out << "t::unlink_request @ " << ptr(x->payload.request_payload.server_address), true;
  // The server address is known only from the request, as with the other responses.
  if (auto* x = as<wrapped_response_t<unlink_request_t>>(m)) {
    out << "t::unlink_response @ " << ptr(x->payload.request->payload.request_payload.server_address);
    return fail(out, x->payload.error), true;
  }
  // Nothing has been written at this point, since each branch checks the type before output, so
  // the caller can start its fallback form on an untouched line.
  return false;
}

} // namespace misc
} // namespace trellis
