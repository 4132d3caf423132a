// The credential store: one secret per account name, kept out of every file we write.
//
// The real store is the desktop's Secret Service reached through libsecret (synchronous D-Bus
// calls on the calling thread; no state of ours besides a static schema). `MemorySecretStore`
// stands in for it in tests. Who owns what: callers hold stores by shared_ptr; the settings code
// finds the one registered as shared state on the application handle, else the process default.
// `MemorySecretStore::mu_` is a leaf lock.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct SecretError {
  // `Unavailable`: no Secret Service answers (no session bus, no keyring daemon), so nothing
  // can have been stored there either. `Failed`: the service answered with an error.
  enum class Kind { Unavailable, Failed } kind;
  std::string message;
};
template <class T>
using SecretResult = std::expected<T, SecretError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret of `account`, or none when there is no item.
  virtual SecretResult<std::optional<std::string>> lookup(std::string_view account) = 0;
  virtual SecretResult<void> store(std::string_view account, std::string_view secret) = 0;
  // Removing an item that does not exist succeeds.
  virtual SecretResult<void> remove(std::string_view account) = 0;
};

// The Secret Service through libsecret, under the application's own schema.
std::shared_ptr<SecretStore> system_secret_store();

// An in-memory store for tests; `set_failure` makes every call fail with that error.
class MemorySecretStore : public SecretStore {
 public:
  SecretResult<std::optional<std::string>> lookup(std::string_view account) override;
  SecretResult<void> store(std::string_view account, std::string_view secret) override;
  SecretResult<void> remove(std::string_view account) override;

  void set_failure(std::optional<SecretError> failure);
  std::map<std::string, std::string> items() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> items_;
  std::optional<SecretError> failure_;
};

}  // namespace platform
