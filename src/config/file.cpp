/*
 * Turns TOML text into a checked configuration value and back. get_config parses the whole
 * document, then walks the sections in a fixed order; a section_reader_t looks up the keys, the
 * take overloads convert each node to the field's type, and the first failure ends the read with a
 * text. Writing runs the other way: make_document builds the table, serialize streams it, and
 * save_config puts that behind a temporary file and a rename. Keys are spelled out separately for
 * reading and writing, so a key added to one side must be added to the other.
 */
#include "config/file.h"

#include "utils/log.h"
#include "utils/platform.h"

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>

namespace tallowmere::config {

namespace {

namespace bfs = boost::filesystem;

// -- value retrieval -------------------------------------------------------
// Integers are taken from TOML integers, from finite floats with an integral value and from
// booleans (0 or 1); every conversion is range-checked.

std::optional<std::int64_t> as_integral(const toml::node* node) {
  if (!node)
    return std::nullopt;
  if (auto* v = node->as_integer())
    return v->get();
  if (auto* v = node->as_boolean())
    return v->get() ? 1 : 0;
  if (auto* v = node->as_floating_point()) {
    double d = v->get();
    // 2^63 itself does not fit; every double below it that is integral does.
    constexpr double limit = 9223372036854775808.0;
    // The tests run before the cast because converting a double outside the 64-bit range is
    // undefined. 3.0 gives 3; 3.5 fails the trunc test; 1e19 is integral but above the limit; NaN
    // and infinity stop at isfinite. The lower bound is inclusive because -2^63 fits exactly.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -limit && d < limit)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Narrows the 64-bit value to the field's own type and leaves out untouched on failure. For a
// 16-bit port, 65535 passes, while 70000 and -1 are refused instead of wrapping to 4464 and 65535.
// bool is barred here because the plain overload below takes it.
template <typename T> bool take(const toml::node* node, T& out) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  auto value = as_integral(node);
  if (!value)
    return false;
  if constexpr (std::is_unsigned_v<T>) {
    // The sign test comes first: cast to unsigned 64 bits, -1 becomes the largest value, which a
    // field of that width would accept.
    if (*value < 0 || static_cast<std::uint64_t>(*value) > std::numeric_limits<T>::max())
      return false;
  } else {
    if (*value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max())
      return false;
  }
  out = static_cast<T>(*value);
  return true;
}

// Preferred over the template for a bool field, being an equally good non-template match. Integers
// count as flags, so 0 gives false and 1 or -5 gives true; floats and strings are refused.
bool take(const toml::node* node, bool& out) {
  if (!node)
    return false;
  if (auto* v = node->as_boolean()) {
    out = v->get();
    return true;
  }
  if (auto* v = node->as_integer()) {
    out = v->get() != 0;
    return true;
  }
  return false;
}

bool take(const toml::node* node, std::string& out) {
  auto* v = node ? node->as_string() : nullptr;
  if (!v)
    return false;
  out = v->get();
  return true;
}

// Reads the keys of one section in order and keeps the text of the first unusable one.
class section_reader_t {
public:
  // table_ points into doc and section_ views the caller's text, so both must outlive the reader.
  // A section that is absent or not a table leaves table_ null; find then yields null for every
  // key, and the first required key asked for is the one reported.
  section_reader_t(const toml::table& doc, std::string_view section)
      : table_{doc.get_as<toml::table>(section)}, section_{section} {}

  const toml::node* find(std::string_view key) const { return table_ ? table_->get(key) : nullptr; }

  template <typename T> bool operator()(std::string_view key, T& out) {
    if (take(find(key), out))
      return true;
    return fail(key);
  }
  /// The same, refusing a value the daemon cannot run with.
  template <typename T, typename Usable> bool operator()(std::string_view key, T& out, Usable usable) {
    if (take(find(key), out) && usable(out))
      return true;
    return fail(key);
  }

  // Returns false in every case so that it can end an && chain; the chain stops there, which keeps
  // a later key from replacing the first error.
  bool fail(std::string_view key) {
    error_ = fmt::format("{}/{} is incorrect or missing", section_, key);
    return false;
  }
  std::string error() const { return error_; }

private:
  const toml::table* table_;
  std::string_view section_;
  std::string error_;
};

// An empty result means success here and a text means failure, the reverse of the bool readers. A
// log key that is absent, empty or not an array is no error and adds nothing to out.
std::optional<std::string> read_logs(const toml::table& doc, log_configs_t& out) {
  auto* entries = doc.get_as<toml::array>("log");
  if (!entries || entries->empty())
    return std::nullopt;
  for (auto& entry : *entries) {
    // One entry that is not a table makes the whole list count as absent, so this pass runs before
    // anything is added to out.
    if (!entry.is_table())
      return std::nullopt;
  }
  std::size_t i = 0;
  for (auto& entry : *entries) {
    // Counts from 1 for the messages: a bad second sink in the first entry gives "log/sinks 2 is
    // incorrect or missing (1)".
    ++i;
    auto& table = *entry.as_table();
    log_config_t config;
    std::string level;
    if (!take(table.get("level"), level))
      return fmt::format("log/level is incorrect or missing ({})", i);
    if (!take(table.get("name"), config.name))
      return fmt::format("log/name is incorrect or missing ({})", i);
    config.level = utils::get_log_level(level);
    if (auto* sinks_node = table.get("sinks")) {
      auto* sinks = sinks_node->as_array();
      if (!sinks)
        return fmt::format("log/sinks is incorrect or missing ({})", i);
      std::size_t j = 0;
      for (auto& sink : *sinks) {
        ++j;
        std::string text;
        if (!take(&sink, text))
          return fmt::format("log/sinks {} is incorrect or missing ({})", j, i);
        config.sinks.push_back(std::move(text));
      }
    }
    out.push_back(std::move(config));
  }
  return std::nullopt;
}

// -- writing ---------------------------------------------------------------

toml::table make_document(const main_t& c) {
  // TOML integers are signed 64-bit, so the unsigned fields are widened explicitly; those passed
  // through here have at most 32 bits, so none can overflow.
  auto i64 = [](auto v) { return static_cast<std::int64_t>(v); };
  toml::array logs;
  for (auto& log : c.log_configs) {
    toml::array sinks;
    for (auto& sink : log.sinks)
      sinks.push_back(sink);
    logs.push_back(toml::table{{"name", log.name},
                               {"level", std::string{utils::get_log_level_text(log.level)}},
                               {"sinks", std::move(sinks)}});
  }
  auto& ld = c.local_discovery_config;
  auto& gd = c.global_discovery_config;
  auto& up = c.upnp_config;
  auto& bep = c.bep_config;
  auto& relay = c.relay_config;
  return toml::table{
      {"main", toml::table{{"hasher_threads", i64(c.hasher_threads)},
                           {"timeout", i64(c.timeout)},
                           {"device_name", c.device_name},
                           {"default_location", c.default_location.string()}}},
      {"log", std::move(logs)},
      {"local_discovery",
       toml::table{{"enabled", ld.enabled}, {"port", i64(ld.port)}, {"frequency", i64(ld.frequency)}}},
      {"global_discovery", toml::table{{"enabled", gd.enabled},
                                       {"announce_url", gd.announce_url.full},
                                       {"device_id", gd.device_id},
                                       {"cert_file", gd.cert_file},
                                       {"key_file", gd.key_file},
                                       {"rx_buff_size", i64(gd.rx_buff_size)},
                                       {"timeout", i64(gd.timeout)}}},
      {"upnp", toml::table{{"enabled", up.enabled},
                           {"max_wait", i64(up.max_wait)},
                           {"external_port", i64(up.external_port)},
                           {"rx_buff_size", i64(up.rx_buff_size)},
                           {"debug", up.debug}}},
      {"bep", toml::table{{"rx_buff_size", i64(bep.rx_buff_size)},
                          {"tx_buff_limit", i64(bep.tx_buff_limit)},
                          {"connect_timeout", i64(bep.connect_timeout)},
                          {"request_timeout", i64(bep.request_timeout)},
                          {"tx_timeout", i64(bep.tx_timeout)},
                          {"rx_timeout", i64(bep.rx_timeout)},
                          {"blocks_max_requested", i64(bep.blocks_max_requested)},
                          {"blocks_simultaneous_write", i64(bep.blocks_simultaneous_write)}}},
      {"dialer",
       toml::table{{"enabled", c.dialer_config.enabled}, {"redial_timeout", i64(c.dialer_config.redial_timeout)}}},
      {"fs", toml::table{{"temporally_timeout", i64(c.fs_config.temporally_timeout)},
                         {"mru_size", i64(c.fs_config.mru_size)}}},
      {"db", toml::table{{"upper_limit", c.db_config.upper_limit},
                         {"uncommitted_threshold", i64(c.db_config.uncommitted_threshold)}}},
      {"relay", toml::table{{"enabled", relay.enabled},
                            {"discovery_url", relay.discovery_url},
                            {"rx_buff_size", i64(relay.rx_buff_size)}}},
  };
}

// errno can be 0 although a stream failed, as streams need not set it; the fallback then stops the
// failure from turning into an error code that reads as success.
boost::system::error_code last_error_or(boost::system::errc::errc_t fallback) {
  int code = errno;
  if (code == 0)
    return boost::system::errc::make_error_code(fallback);
  return {code, boost::system::system_category()};
}

} // namespace

config_result_t get_config(std::istream& in, const boost::filesystem::path& config_dir) {
  main_t c;
  c.config_path = config_dir;
  auto home = utils::get_home_dir();

  toml::table doc;
  try {
    doc = toml::parse(in);
  } catch (const toml::parse_error& e) {
    return std::string{e.description()};
  }

  section_reader_t top{doc, "main"};
  if (!top("timeout", c.timeout))
    return top.error();
  // A missing name and one of the wrong type both fall back to the host name; a string that is too
  // long is refused instead.
  if (!take(top.find("device_name"), c.device_name)) {
    auto host = get_host_name();
    if (!host)
      return host.error().message();
    c.device_name = host.value();
  } else if (c.device_name.size() > max_device_name_size) {
    top.fail("device_name"); // every Hello would fail
    return top.error();
  }
  std::string default_location;
  if (!(top("default_location", default_location) &&
        top("hasher_threads", c.hasher_threads, [](auto n) { return n <= max_hasher_threads; })))
    return top.error();
  c.default_location = default_location;

  if (auto error = read_logs(doc, c.log_configs))
    return *error;

  auto& ld = c.local_discovery_config;
  section_reader_t local{doc, "local_discovery"};
  if (!(local("enabled", ld.enabled) && local("port", ld.port) && local("frequency", ld.frequency, [](auto ms) { return ms != 0; })))
    return local.error();

  auto& gd = c.global_discovery_config;
  section_reader_t global{doc, "global_discovery"};
  std::string announce_url;
  if (!(global("enabled", gd.enabled) && global("announce_url", announce_url)))
    return global.error();
  auto url = utils::parse(announce_url);
  if (!url)
    return std::string{"global_discovery/announce_url is not url"};
  gd.announce_url = std::move(*url);
  if (!(global("device_id", gd.device_id) && global("cert_file", gd.cert_file) &&
        global("key_file", gd.key_file) && global("rx_buff_size", gd.rx_buff_size) &&
        global("timeout", gd.timeout)))
    return global.error();
  // The expanded paths replace the text that was read, so a configuration saved later holds the
  // full path, not the "~/" form.
  gd.cert_file = utils::expand_home(gd.cert_file, home);
  gd.key_file = utils::expand_home(gd.key_file, home);

  auto& up = c.upnp_config;
  section_reader_t upnp{doc, "upnp"};
  if (!(upnp("enabled", up.enabled) && upnp("max_wait", up.max_wait) &&
        upnp("external_port", up.external_port) && upnp("rx_buff_size", up.rx_buff_size) &&
        upnp("debug", up.debug)))
    return upnp.error();

  auto& rc = c.relay_config;
  section_reader_t relay{doc, "relay"};
  if (!(relay("enabled", rc.enabled) && relay("discovery_url", rc.discovery_url) &&
        relay("rx_buff_size", rc.rx_buff_size)))
    return relay.error();

  auto& b = c.bep_config;
  section_reader_t bep{doc, "bep"};
  if (!(bep("rx_buff_size", b.rx_buff_size, [](auto n) { return n >= min_bep_rx_buff_size; }) &&
        bep("tx_buff_limit", b.tx_buff_limit) &&
        bep("connect_timeout", b.connect_timeout) && bep("request_timeout", b.request_timeout) &&
        bep("tx_timeout", b.tx_timeout) && bep("rx_timeout", b.rx_timeout) &&
        bep("blocks_max_requested", b.blocks_max_requested) &&
        bep("blocks_simultaneous_write", b.blocks_simultaneous_write)))
    return bep.error();

  section_reader_t dialer{doc, "dialer"};
  if (!(dialer("enabled", c.dialer_config.enabled) && dialer("redial_timeout", c.dialer_config.redial_timeout)))
    return dialer.error();

  section_reader_t fs{doc, "fs"};
  if (!(fs("temporally_timeout", c.fs_config.temporally_timeout) && fs("mru_size", c.fs_config.mru_size)))
    return fs.error();

  section_reader_t db{doc, "db"};
  // upper_limit is signed, so -1 passes the range check in take and needs this test; for the
  // unsigned fields take itself refuses negatives.
  if (!(db("upper_limit", c.db_config.upper_limit, [](auto bytes) { return bytes >= 0; }) &&
        db("uncommitted_threshold", c.db_config.uncommitted_threshold)))
    return db.error();

  return c;
}

utils::outcome::result<void> serialize(const main_t& config, std::ostream& out) {
  out << make_document(config) << '\n';
  out.flush();
  if (!out)
    return boost::system::errc::make_error_code(boost::system::errc::io_error);
  return utils::outcome::success();
}

utils::outcome::result<void> save_config(const main_t& config, const boost::filesystem::path& path) {
  // A half-written file would fail every later start; only a complete one takes the name.
  auto temporary = path;
  // Appending to the whole path keeps the file in the target's directory, so the rename need not
  // cross file systems: tallowmere.toml is first written as tallowmere.toml.tmp.
  temporary += ".tmp";
  boost::system::error_code ignored;
  {
    std::ofstream out;
    // Cleared before the open and again before the write, so that a stale errno from earlier work
    // is not reported as the cause.
    errno = 0;
    out.open(temporary.string(), std::ios::binary | std::ios::trunc);
    if (!out)
      return last_error_or(boost::system::errc::io_error);
    errno = 0;
    auto written = serialize(config, out);
    // Closing can fail too while the last bytes are written; it then sets the stream's fail bit,
    // which the next test picks up.
    if (written)
      out.close();
    if (!written || !out) {
      // Taken before close and remove, which may change errno.
      auto error = last_error_or(boost::system::errc::io_error);
      out.close();
      bfs::remove(temporary, ignored);
      return error;
    }
  }
  boost::system::error_code ec;
  bfs::rename(temporary, path, ec);
  if (ec) {
    bfs::remove(temporary, ignored);
    return ec;
  }
  return utils::outcome::success();
}

} // namespace tallowmere::config
