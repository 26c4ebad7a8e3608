// What the launcher can read back, as the packaging tool checks it. A text
// read with a reader of size n fits only if it has at most n-2 bytes (the
// reader stores n-1 and then warns and splits the field).
#pragma once

#include <cstddef>
#include <string>

namespace ravel::pack {

inline constexpr size_t kTextReaderSize = 1024;        // Tail texts, entry paths, Params names
inline constexpr size_t kPublicKeyReaderSize = 8192;   // "Signature Public Key"
inline constexpr size_t kUpdateUrlReaderSize = 5000;   // "Update URL"
inline constexpr size_t kParamNameReaderSize = 1024;
inline constexpr size_t kParamValueReaderSize = 200000;
inline constexpr size_t kParamsBlockBytes = 204800;
// The launcher's launch properties buffer, which must hold every Params pair
// and the Tail's static properties.
inline constexpr size_t kLaunchPropertiesBytes = 200000;
// Versions and entry lengths are read as signed 32-bit numbers.
inline constexpr long long kMaxVersionNumber = 2147483647;
inline constexpr long long kMaxEntryBytes = 2147483647;

inline const std::string kPack200Magic = "\xCA\xFE\xD0\x0D";

}  // namespace ravel::pack
