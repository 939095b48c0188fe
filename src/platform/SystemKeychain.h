#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecove {

// The machine-wide keychain holding generic-password items, one per service and account.
class SystemKeychain {
 public:
  virtual ~SystemKeychain() = default;

  // Whether the keychain itself can be opened (it may still refuse to store an item).
  virtual bool opens() const = 0;
  // Stores the item, replacing any with the same service and account in one step, so that
  // there is never a moment without one. The error is a keychain status code.
  virtual std::expected<void, int32_t> store(std::string_view service,
                                             std::string_view account,
                                             std::string_view data) = 0;
  virtual std::optional<std::string> find(std::string_view service,
                                          std::string_view account) const = 0;
  // Deletes every matching item; quietly does nothing when there is none.
  virtual void remove(std::string_view service, std::string_view account) = 0;
  // The platform's message for a status code, when it has one.
  virtual std::optional<std::string> message(int32_t status) const = 0;
};

}  // namespace brindlecove
