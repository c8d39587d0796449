// The Secret Service client speaks D-Bus through GIO directly: the cases a
// caller must tell apart (no item, a locked or missing collection, a
// dismissed prompt) are visible only at that level; higher-level clients
// create collections and treat dismissed prompts as empty answers on their
// own.
#include "keyring/secrets.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include "core/thread_check.h"
#include "core/try.h"

namespace velk::keyring {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";

constexpr std::string_view kUnavailable = "No DBus session or Secret Service provider found";
constexpr std::string_view kLocked = "Secret Service: object locked";
// The wording matters: set_password_creating_default_collection looks for "no result found" in the
// lowercased error text to decide whether to create a keyring. Changing this text alone would stop
// that step.
constexpr std::string_view kNoResult = "Secret Service: no result found";
constexpr std::string_view kUnlockDismissed = "Secret Service: unlock prompt was dismissed";
// Also serves as a marker: set_password_creating_default_collection compares an error's detail
// with this text to recognise a dismissed creation dialog.
constexpr std::string_view kCreationDismissed =
    "no default keyring exists and the keyring creation dialog was dismissed. Retry and choose a "
    "password, or create a default keyring with Seahorse (\"Passwords and Keys\"). On autologin "
    "setups, enabling password login lets the system create and unlock the keyring "
    "automatically.";

SecretError platform(std::string detail) {
  return {SecretError::Kind::PlatformFailure, std::move(detail)};
}
SecretError no_access(std::string_view detail) {
  return {SecretError::Kind::NoStorageAccess, std::string(detail)};
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A D-Bus failure in the words callers show.
SecretError from_gerror(const GError* error) {
  // Remote errors are replies sent by the bus or the service and are sorted by their D-Bus name;
  // local ones, such as a closed connection or a timeout, carry no such name and are handled
  // below.
  if (g_dbus_error_is_remote_error(error)) {
    char* name = g_dbus_error_get_remote_error(error);
    std::string remote = name ? name : "";
    g_free(name);
    if (remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        remote == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        remote.starts_with("org.freedesktop.DBus.Error.Spawn."))
      return platform(std::string(kUnavailable));
    if (remote == "org.freedesktop.Secret.Error.IsLocked") return no_access(kLocked);
    if (remote == "org.freedesktop.Secret.Error.NoSuchObject" ||
        remote == "org.freedesktop.DBus.Error.UnknownObject")
      return no_access(kNoResult);
    // Stripping the "GDBus.Error:" prefix edits the message in place, and the caller's error is
    // const, so the work is done on a copy.
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text = fmt::format("DBus error: {}: {}", remote, copy->message);
    g_error_free(copy);
    return platform(std::move(text));
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
    return platform(std::string(kUnavailable));
  return platform(fmt::format("DBus error: {}", error->message));
}

// One private connection to the session bus with one Secret Service
// session, for the length of one store operation. A private main context
// is the thread's default while it lives, so prompt signals are delivered
// to this call alone, whatever thread it runs on.
class Bus {
 public:
  // Takes the session bus address, connects, then opens a Secret Service session. The Bus object
  // exists before the connection does, so its main context is already the thread default when GIO
  // records which context the connection belongs to. On an early return the destructor cleans up
  // whatever was reached.
  static Result<std::unique_ptr<Bus>> connect() {
    auto bus = std::unique_ptr<Bus>(new Bus());
    GError* raw = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!address) return std::unexpected(platform(std::string(kUnavailable)));
    // GIO needs the error pointer to be null on entry; an earlier error already belongs to
    // `error`.
    raw = nullptr;
    bus->conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    g_free(address);
    error.reset(raw);
    if (!bus->conn_) return std::unexpected(platform(std::string(kUnavailable)));
    g_dbus_connection_set_exit_on_close(bus->conn_, FALSE);

    // The "plain" algorithm involves no key exchange, so secret values pass through this session
    // as raw bytes and the parameters field of a secret stays empty in write_once.
    VELK_TRY(auto opened,
             bus->call(kServicePath, kServiceIface, "OpenSession",
                       g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)"));
    GVariant* output = nullptr;
    const char* session = nullptr;
    // "v" hands over a new reference that must be released, while "&o" only points into the reply,
    // so the session path is copied before `opened` goes away.
    g_variant_get(opened.get(), "(v&o)", &output, &session);
    bus->session_ = session;
    g_variant_unref(output);
    return bus;
  }

  // Undoes the setup in reverse: session, connection, context. It also runs for a half-built Bus,
  // hence the checks for a null connection and an empty session. Failures while closing are
  // ignored. A thread-default context must be popped by the thread that pushed it, so a Bus has to
  // be destroyed on the thread that created it.
  ~Bus() {
    if (conn_) {
      if (!session_.empty())
        call(session_.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, nullptr);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const std::string& session() const { return session_; }

  // A method call on the Secret Service; `parameters` is consumed when
  // floating.
  Result<VariantPtr> call(const char* path, const char* iface, const char* method,
                          GVariant* parameters, const char* reply_type) {
    GError* raw = nullptr;
    // Blocks for at most GIO's default timeout (-1). When a reply type is given, a reply of
    // another shape comes back as an error, which lets callers unpack the result without checking
    // it again.
    GVariant* reply = g_dbus_connection_call_sync(conn_, kBusName, path, iface, method, parameters,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    ErrorPtr error(raw);
    if (!reply) return std::unexpected(from_gerror(error.get()));
    return VariantPtr(reply);
  }

  struct PromptOutcome {
    bool dismissed = false;
    VariantPtr result;
  };

  // Shows the service's prompt and waits until it completes. A lost
  // connection ends the wait as a failure.
  Result<PromptOutcome> prompt(const std::string& path) {
    // Lives on this stack frame and is written by the signal callback, so every way out after
    // subscribing must unsubscribe first.
    struct Wait {
      bool done = false;
      PromptOutcome outcome;
    } wait;
    auto on_completed = [](GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant* parameters, gpointer data) {
      auto* w = static_cast<Wait*>(data);
      gboolean dismissed = FALSE;
      GVariant* result = nullptr;
      // "v" yields a new reference, which the outcome takes over.
      g_variant_get(parameters, "(bv)", &dismissed, &result);
      w->outcome.dismissed = dismissed;
      w->outcome.result.reset(result);
      w->done = true;
    };
    // Subscribing comes before the Prompt call; a prompt that completes at once would otherwise
    // send its signal unheard and the loop below would wait for nothing. The object path limits
    // the match to this prompt.
    guint sub = g_dbus_connection_signal_subscribe(conn_, kBusName, kPromptIface, "Completed",
                                                   path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                   on_completed, &wait, nullptr);
    auto shown = call(path.c_str(), kPromptIface, "Prompt", g_variant_new("(s)", ""), nullptr);
    if (!shown) {
      g_dbus_connection_signal_unsubscribe(conn_, sub);
      return std::unexpected(shown.error());
    }
    // Each iteration sleeps until an event arrives, and there is no time limit, since the user may
    // take any time to answer. A closing connection wakes the loop too, because its "closed" event
    // is dispatched in the context that was the default when it was made.
    while (!wait.done && !g_dbus_connection_is_closed(conn_))
      g_main_context_iteration(context_, TRUE);
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    if (!wait.done) return std::unexpected(platform(std::string(kUnavailable)));
    return std::move(wait.outcome);
  }

  // Unlocks one object, through a prompt when the service asks for one.
  Result<void> unlock(const std::string& path) {
    const char* paths[] = {path.c_str(), nullptr};
    VELK_TRY(auto reply,
             call(kServicePath, kServiceIface, "Unlock", g_variant_new("(^ao)", paths), "(aoo)"));
    const char* prompt_path = nullptr;
    g_variant_get(reply.get(), "(@ao&o)", nullptr, &prompt_path);
    // D-Bus has no null object path, so the Secret Service uses "/" for "no prompt needed". The
    // same test appears after creating and deleting items.
    if (std::string_view(prompt_path) == "/") return {};
    VELK_TRY(auto outcome, prompt(prompt_path));
    if (outcome.dismissed) return std::unexpected(no_access(kUnlockDismissed));
    return {};
  }

  // The items of one service and account, unlocked ones first.
  Result<std::vector<std::pair<std::string, bool>>> search(const Entry& entry) {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    // The entry's fields are string views, which need not end in a NUL, while the "s" format needs
    // C strings.
    const std::string service(entry.service), account(entry.account);
    // These two attribute names are the lookup key and must stay the same as those written by
    // write_once, or stored items would no longer be found.
    g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attrs, "{ss}", "username", account.c_str());
    VELK_TRY(auto reply, call(kServicePath, kServiceIface, "SearchItems",
                              g_variant_new("(a{ss})", &attrs), "(aoao)"));
    std::vector<std::pair<std::string, bool>> out;
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    // SearchItems answers with two lists, unlocked and locked. The bool stored with each path
    // records which list it came from: true means locked.
    g_variant_get(reply.get(), "(aoao)", &unlocked, &locked);
    const char* p = nullptr;
    while (g_variant_iter_next(unlocked, "&o", &p)) out.emplace_back(p, false);
    while (g_variant_iter_next(locked, "&o", &p)) out.emplace_back(p, true);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    return out;
  }

 private:
  Bus() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }

  GMainContext* context_;
  GDBusConnection* conn_ = nullptr;
  // Empty until OpenSession succeeds; the destructor then knows there is nothing to close.
  std::string session_;
};

// The one item of an entry: nothing when there is none, Ambiguous when
// several carry the same attributes. A locked item is unlocked first.
Result<std::optional<std::string>> find_item(Bus& bus, const Entry& entry) {
  VELK_TRY(auto items, bus.search(entry));
  if (items.empty()) return std::optional<std::string>();
  // Refuses to pick one and unlocks none. Two items at /a and /b give the detail "[/a, /b]" and a
  // match count of 2.
  if (items.size() > 1) {
    std::string listed;
    for (const auto& [path, locked] : items) listed += (listed.empty() ? "" : ", ") + path;
    return std::unexpected(
        SecretError{SecretError::Kind::Ambiguous, "[" + listed + "]", items.size()});
  }
  if (items[0].second) VELK_TRY_VOID(bus.unlock(items[0].first));
  return std::optional<std::string>(items[0].first);
}

// One attempt at writing the item into the default collection.
Result<void> write_once(const Entry& entry, std::string_view secret) {
  VELK_TRY(auto bus, Bus::connect());
  VELK_TRY(auto alias, bus->call(kServicePath, kServiceIface, "ReadAlias",
                                 g_variant_new("(s)", "default"), "(o)"));
  const char* collection = nullptr;
  g_variant_get(alias.get(), "(&o)", &collection);
  // "/" here means that no collection has the "default" alias. Reporting it as kNoResult is what
  // makes set_password_creating_default_collection create one and try again.
  if (std::string_view(collection) == "/") return std::unexpected(no_access(kNoResult));
  const std::string collection_path = collection;
  // Asked for even if the collection is already open; the service then answers without a prompt.
  VELK_TRY_VOID(bus->unlock(collection_path));

  const std::string service(entry.service), account(entry.account);
  const std::string label = fmt::format("VELK credential {} ({})", account, service);
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attrs, "{ss}", "username", account.c_str());
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(label.c_str()));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        g_variant_builder_end(&attrs));
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
  GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
  // The Secret Service's secret structure: session path, algorithm parameters, value bytes,
  // content type. The "@" formats take over the floating arrays, so neither needs an unref here.
  GVariant* payload =
      g_variant_new("(o@ay@ays)", bus->session().c_str(), params, value, "text/plain");
  // TRUE asks the service to replace an item with the same attributes. Without it, saving a
  // credential twice could leave two items, and find_item would then report Ambiguous.
  VELK_TRY(auto created,
           bus->call(collection_path.c_str(), kCollectionIface, "CreateItem",
                     g_variant_new("(a{sv}@(oayays)b)", &props, payload, TRUE), "(oo)"));
  const char* prompt_path = nullptr;
  g_variant_get(created.get(), "(&o&o)", nullptr, &prompt_path);
  if (std::string_view(prompt_path) != "/") {
    VELK_TRY(auto outcome, bus->prompt(prompt_path));
    if (outcome.dismissed) return std::unexpected(no_access(kUnlockDismissed));
  }
  return {};
}

// Creates a collection under the "default" alias, which is the alias write_once looks up. It uses
// a connection of its own, and prompts if the service wants the user to choose a password.
Result<void> create_default_collection() {
  VELK_TRY(auto bus, Bus::connect());
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string("Default keyring"));
  VELK_TRY(auto reply, bus->call(kServicePath, kServiceIface, "CreateCollection",
                                 g_variant_new("(a{sv}s)", &props, "default"), "(oo)"));
  const char* collection = nullptr;
  const char* prompt_path = nullptr;
  g_variant_get(reply.get(), "(&o&o)", &collection, &prompt_path);
  // A real collection path means it was created at once. "/" together with a prompt path means
  // creation waits for the user. If both are "/", this still returns success and the following
  // write_once shows whether a collection exists.
  if (std::string_view(collection) != "/" || std::string_view(prompt_path) == "/") return {};
  VELK_TRY(auto outcome, bus->prompt(prompt_path));
  if (outcome.dismissed) return std::unexpected(no_access(kCreationDismissed));
  return {};
}

std::string lower(std::string text) {
  // Taking unsigned char keeps bytes above 0x7F from reaching tolower as negative values, which
  // would be undefined behaviour.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::string SecretError::text() const {
  switch (kind) {
    case Kind::PlatformFailure:
      return "Platform secure storage failure: " + detail;
    case Kind::NoStorageAccess:
      return "Couldn't access platform secure storage: " + detail;
    case Kind::NoEntry:
      return "No matching entry found in secure storage";
    case Kind::BadEncoding:
      return "Data is not UTF-8 encoded";
    case Kind::Ambiguous:
      return fmt::format("Entry is matched by {} credentials: {}", matches, detail);
  }
  return detail;
}

// Separates "nothing stored", an empty optional, from failures, which are errors. A stored empty
// secret comes back as an empty string, not as an empty optional. The lookup may show an unlock
// prompt and so wait for the user.
Result<std::optional<std::string>> SecretStore::get_secret(std::string_view account) const {
  rt::require_may_block();
  const Entry entry{service_, account};
  VELK_TRY(auto bus, Bus::connect());
  VELK_TRY(auto item, find_item(*bus, entry));
  if (!item) return std::optional<std::string>();
  VELK_TRY(auto reply, bus->call(item->c_str(), kItemIface, "GetSecret",
                                 g_variant_new("(o)", bus->session().c_str()), "((oayays))"));
  GVariant* value = nullptr;
  // Only the value bytes are taken from the structure; "@ay" returns a new reference, which is
  // released once the bytes have been copied.
  g_variant_get(reply.get(), "((o@ay@ays))", nullptr, nullptr, &value, nullptr);
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
  // GLib may return a null pointer for an empty array, and the size is then 0.
  std::string secret(bytes ? bytes : "", size);
  g_variant_unref(value);
  // With an explicit length, g_utf8_validate also rejects embedded NUL bytes, so such a secret is
  // reported as BadEncoding too.
  if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr))
    return std::unexpected(SecretError{SecretError::Kind::BadEncoding, {}});
  return std::optional<std::string>(std::move(secret));
}

Result<void> SecretStore::set_secret(std::string_view account, std::string_view secret) const {
  return set_password_creating_default_collection(Entry{service_, account}, secret);
}

// Clearing an account that has no item is a success, so the call can be repeated. Several matching
// items are an Ambiguous error and none of them is deleted.
Result<void> SecretStore::clear_secret(std::string_view account) const {
  rt::require_may_block();
  const Entry entry{service_, account};
  VELK_TRY(auto bus, Bus::connect());
  VELK_TRY(auto item, find_item(*bus, entry));
  if (!item) return {};
  VELK_TRY(auto reply, bus->call(item->c_str(), kItemIface, "Delete", nullptr, "(o)"));
  const char* prompt_path = nullptr;
  g_variant_get(reply.get(), "(&o)", &prompt_path);
  if (std::string_view(prompt_path) != "/") {
    VELK_TRY(auto outcome, bus->prompt(prompt_path));
    if (outcome.dismissed) return std::unexpected(no_access(kUnlockDismissed));
  }
  return {};
}

// Writes, and only when the default collection turns out to be missing creates it and writes once
// more. There is no further retry: the second write's result is final.
Result<void> set_password_creating_default_collection(const Entry& entry, std::string_view secret) {
  rt::require_may_block();
  auto first = write_once(entry, secret);
  if (first) return first;
  const SecretError& error = first.error();
  // A locked object and a dismissed prompt are NoStorageAccess as well, so the kind alone is not
  // enough and the text has to tell them apart. Those errors go back unchanged, without creating a
  // keyring.
  if (error.kind != SecretError::Kind::NoStorageAccess ||
      lower(error.text()).find("no result found") == std::string::npos)
    return first;
  if (auto created = create_default_collection(); !created) {
    // A dismissed dialog keeps its kind and its advice to the user; other creation failures keep
    // their detail but become PlatformFailure.
    if (created.error().detail == kCreationDismissed) return created;
    return std::unexpected(platform(std::move(created.error().detail)));
  }
  return write_once(entry, secret);
}

// Returns the last four characters for display, or nothing for fewer than eight, so at least four
// stay hidden. "abcdefgh" has eight starts, starts[4] is 4, and the hint is "efgh"; "abcdefg"
// gives none. Counting starts instead of bytes keeps a multi-byte character from being cut in
// half.
std::optional<std::string> secret_hint(std::string_view secret) {
  // Character starts: every byte that is not a UTF-8 continuation byte.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < secret.size(); ++i)
    if ((static_cast<unsigned char>(secret[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() < 8) return std::nullopt;
  return std::string(secret.substr(starts[starts.size() - 4]));
}

}  // namespace velk::keyring
