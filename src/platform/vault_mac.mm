// The credential vault on macOS: generic passwords in the user's Keychain.
#import <Foundation/Foundation.h>
#import <Security/Security.h>

#include <mutex>

#include "platform/vault.h"

namespace platform::vault {
namespace {

NSString* ns(const std::string& text) { return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding]; }

NSMutableDictionary* query(const std::string& service, const std::string& account) {
  return [@{(__bridge id)kSecClass : (__bridge id)kSecClassGenericPassword,
            (__bridge id)kSecAttrService : ns(service),
            (__bridge id)kSecAttrAccount : ns(account)} mutableCopy];
}

[[noreturn]] void raise(const char* what, OSStatus status) {
  throw VaultError(std::string(what) + ": OSStatus " + std::to_string(static_cast<int>(status)));
}

class KeychainVault final : public Vault {
 public:
  Backend current_backend() override { return Backend{Kind::macos_keychain, "macOS Keychain", {}}; }

  std::optional<std::string> read(const Backend&, const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    @autoreleasepool {
      NSMutableDictionary* q = query(service, account);
      q[(__bridge id)kSecReturnData] = @YES;
      q[(__bridge id)kSecMatchLimit] = (__bridge id)kSecMatchLimitOne;
      CFTypeRef result = nullptr;
      const OSStatus status = SecItemCopyMatching((__bridge CFDictionaryRef)q, &result);
      if (status == errSecItemNotFound) return std::nullopt;
      if (status != errSecSuccess) raise("Keychain read failed", status);
      NSData* data = (__bridge_transfer NSData*)result;
      return std::string(static_cast<const char*>(data.bytes), data.length);
    }
  }

  void write(const Backend&, const std::string& service, const std::string& account, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    @autoreleasepool {
      NSData* data = [NSData dataWithBytes:text.data() length:text.size()];
      NSMutableDictionary* q = query(service, account);
      OSStatus status = SecItemUpdate((__bridge CFDictionaryRef)q, (__bridge CFDictionaryRef) @{(__bridge id)kSecValueData : data});
      if (status == errSecItemNotFound) {
        q[(__bridge id)kSecValueData] = data;
        status = SecItemAdd((__bridge CFDictionaryRef)q, nullptr);
      }
      if (status != errSecSuccess) raise("Keychain write failed", status);
    }
  }

  bool remove(const Backend&, const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    @autoreleasepool {
      const OSStatus status = SecItemDelete((__bridge CFDictionaryRef)query(service, account));
      if (status == errSecItemNotFound) return false;
      if (status != errSecSuccess) raise("Keychain delete failed", status);
      return true;
    }
  }

 private:
  std::mutex mutex_;
};

}  // namespace

Vault& system_vault() {
  static KeychainVault vault;
  return vault;
}

}  // namespace platform::vault
