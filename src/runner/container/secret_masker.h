#pragma once
// Hides an attempt's secret values in its captured output: every occurrence of a secret in a line
// becomes "***" before the line is stored or sent anywhere.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::runner {

inline constexpr std::string_view kSecretMask = "***";
// Shorter values stay visible, so that ordinary characters and short words are not masked.
inline constexpr size_t kMinMaskedSecretBytes = 4;

// One automaton over all secret values (Aho-Corasick), so a line is scanned once whatever the
// number of secrets. Each line of a multi-line value is a secret on its own (captured lines never
// hold a line end). Overlapping or adjacent occurrences become one "***", so no part of any secret
// shows. Immutable after construction: safe for concurrent use.
class SecretMasker {
 public:
  SecretMasker() = default;  // masks nothing
  explicit SecretMasker(const std::vector<std::string>& values);
  // The values of a name -> value map.
  static SecretMasker FromSecretEnv(const std::map<std::string, std::string>& secrets);

  bool Empty() const { return patterns_ == 0; }
  size_t Patterns() const { return patterns_; }

  // When the line holds a secret: writes the masked line to out and returns true. Otherwise
  // returns false and leaves out alone (no allocation).
  bool Mask(std::string_view line, std::string& out) const;
  // The masked line (a copy of it when nothing matched).
  std::string Masked(std::string_view line) const;

 private:
  size_t patterns_ = 0;
  uint32_t classes_ = 1;            // byte classes; 0 is every byte that occurs in no secret
  uint8_t class_of_[256] = {};
  // One row per state: [0] the length of the longest secret ending there (0: none), [1 + class]
  // the offset of the next state's row. Row offsets instead of state numbers save a multiply
  // per byte, and the length sits in the same cache line as the transitions.
  std::vector<uint32_t> table_;
};

}  // namespace pellora::runner
