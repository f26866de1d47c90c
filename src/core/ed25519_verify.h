#pragma once
#include <cstdint>
#include <span>

// Verification of pure Ed25519 signatures (no context, no pre-hashing) over our own field and
// group arithmetic; SHA-512 is the only outside primitive. The update channel checks the
// manifest's detached signature with it.
namespace core::ed25519_verify {

// True exactly when `signature` (64 bytes: R then S) is a valid signature of `message` under
// `public_key` (32 bytes): canonical encodings of A and R, S below the group order, and the
// cofactorless equation [S]B = R + [h]A. Every malformed input of any length gives false.
// Thread-safe; never throws.
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) noexcept;

}  // namespace core::ed25519_verify
