#include "platform/secret_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>

namespace platform {

namespace {

// Items belong to the application: the schema name is its identifier, the one attribute the
// account ("llmApiKey").
const SecretSchema kSchema = {
    "com.brookvale.stt.Credential",
    SECRET_SCHEMA_NONE,
    {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

struct ErrorGuard {
  GError* e = nullptr;
  ~ErrorGuard() {
    if (e) g_error_free(e);
  }
};

// Whether the error says that no Secret Service could be reached at all (no session bus, no
// owner of org.freedesktop.secrets, no way to start one), as opposed to a service that answered.
bool unreachable(const GError* e) {
  if (e->domain == G_IO_ERROR || e->domain == G_SPAWN_ERROR) return true;
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_FAILED:
      return true;
    default:
      return false;
  }
}

SecretError to_error(const GError* e) {
  return SecretError{unreachable(e) ? SecretError::Kind::Unavailable : SecretError::Kind::Failed,
                     e->message ? e->message : "unknown credential store error"};
}

class LibsecretStore : public SecretStore {
 public:
  SecretResult<std::optional<std::string>> lookup(std::string_view account) override {
    std::string acc(account);
    ErrorGuard err;
    gchar* pw =
        secret_password_lookup_sync(&kSchema, nullptr, &err.e, "account", acc.c_str(), nullptr);
    if (err.e) return std::unexpected(to_error(err.e));
    if (!pw) return std::optional<std::string>();
    std::string out(pw);
    secret_password_free(pw);  // wipes the copy libsecret handed us
    return std::optional<std::string>(std::move(out));
  }

  SecretResult<void> store(std::string_view account, std::string_view secret) override {
    std::string acc(account), value(secret);
    ErrorGuard err;
    gboolean ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT,
                                             "Murmurline language-model API key", value.c_str(),
                                             nullptr, &err.e, "account", acc.c_str(), nullptr);
    if (err.e) return std::unexpected(to_error(err.e));
    if (!ok)
      return std::unexpected(
          SecretError{SecretError::Kind::Failed, "the credential store refused the item"});
    return {};
  }

  SecretResult<void> remove(std::string_view account) override {
    std::string acc(account);
    ErrorGuard err;
    // False without an error only means there was nothing to remove.
    secret_password_clear_sync(&kSchema, nullptr, &err.e, "account", acc.c_str(), nullptr);
    if (err.e) return std::unexpected(to_error(err.e));
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() {
  static const std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
  return store;
}

SecretResult<std::optional<std::string>> MemorySecretStore::lookup(std::string_view account) {
  std::lock_guard lk(mu_);
  if (failure_) return std::unexpected(*failure_);
  auto it = items_.find(account);
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

SecretResult<void> MemorySecretStore::store(std::string_view account, std::string_view secret) {
  std::lock_guard lk(mu_);
  if (failure_) return std::unexpected(*failure_);
  items_[std::string(account)] = std::string(secret);
  return {};
}

SecretResult<void> MemorySecretStore::remove(std::string_view account) {
  std::lock_guard lk(mu_);
  if (failure_) return std::unexpected(*failure_);
  if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return {};
}

void MemorySecretStore::set_failure(std::optional<SecretError> failure) {
  std::lock_guard lk(mu_);
  failure_ = std::move(failure);
}

std::map<std::string, std::string> MemorySecretStore::items() const {
  std::lock_guard lk(mu_);
  return {items_.begin(), items_.end()};
}

}  // namespace platform
