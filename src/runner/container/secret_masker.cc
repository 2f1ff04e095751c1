#include "runner/container/secret_masker.h"

#include <algorithm>
#include <deque>
#include <set>

namespace pellora::runner {

namespace {

// The pieces that get masked: each line of each value, carriage return dropped, long enough.
std::set<std::string, std::less<>> SecretPieces(const std::vector<std::string>& values) {
  std::set<std::string, std::less<>> out;
  for (const auto& v : values) {
    std::string_view rest(v);
    while (true) {
      size_t nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (piece.size() >= kMinMaskedSecretBytes) out.emplace(piece);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

}  // namespace

SecretMasker::SecretMasker(const std::vector<std::string>& values) {
  const auto pieces = SecretPieces(values);
  if (pieces.empty()) return;
  patterns_ = pieces.size();

  for (const auto& p : pieces) {
    for (unsigned char c : p) {
      if (class_of_[c] == 0) class_of_[c] = static_cast<uint8_t>(classes_++);
    }
  }
  // The trie, with absent edges marked; state 0 is the root.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> delta(classes_, kNone);  // state * classes_ + class -> next state
  std::vector<uint32_t> longest(1, 0);
  for (const auto& p : pieces) {
    uint32_t s = 0;
    for (unsigned char c : p) {
      uint32_t& next = delta[s * classes_ + class_of_[c]];
      if (next == kNone) {
        next = static_cast<uint32_t>(longest.size());
        longest.push_back(0);
        delta.resize(delta.size() + classes_, kNone);
      }
      s = delta[s * classes_ + class_of_[c]];
    }
    longest[s] = static_cast<uint32_t>(p.size());
  }
  // Breadth first: failure links folded into a complete transition table.
  std::vector<uint32_t> fail(longest.size(), 0);
  std::deque<uint32_t> queue;
  for (uint32_t c = 0; c < classes_; ++c) {
    uint32_t& t = delta[c];
    if (t == kNone) {
      t = 0;
    } else {
      fail[t] = 0;
      queue.push_back(t);
    }
  }
  delta[0] = 0;  // bytes in no secret always lead back to the root
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    // The longest secret ending here is this state's own, or the longest one of its suffix.
    if (longest[s] == 0) longest[s] = longest[fail[s]];
    for (uint32_t c = 0; c < classes_; ++c) {
      uint32_t& t = delta[s * classes_ + c];
      const uint32_t via_fail = delta[fail[s] * classes_ + c];
      if (t == kNone || c == 0) {
        t = c == 0 ? 0 : via_fail;
      } else {
        fail[t] = via_fail;
        queue.push_back(t);
      }
    }
  }
  const uint32_t stride = classes_ + 1;
  table_.resize(longest.size() * stride);
  for (size_t st = 0; st < longest.size(); ++st) {
    table_[st * stride] = longest[st];
    for (uint32_t c = 0; c < classes_; ++c) table_[st * stride + 1 + c] = delta[st * classes_ + c] * stride;
  }
}

SecretMasker SecretMasker::FromSecretEnv(const std::map<std::string, std::string>& secrets) {
  std::vector<std::string> values;
  values.reserve(secrets.size());
  for (const auto& [name, value] : secrets) values.push_back(value);
  return SecretMasker(values);
}

bool SecretMasker::Mask(std::string_view line, std::string& out) const {
  if (patterns_ == 0) return false;
  const uint32_t* t = table_.data();
  const uint8_t* cls = class_of_;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  uint32_t row = 0;
  size_t i = 0;
  // Find the first occurrence without touching out.
  for (; i < n; ++i) {
    row = t[row + 1 + cls[p[i]]];
    if (t[row] != 0) break;
  }
  if (i == n) return false;

  out.clear();
  size_t emitted = 0;  // line bytes before this are written to out
  size_t run_start = i + 1 - t[row];
  size_t run_end = i + 1;
  for (++i; i < n; ++i) {
    row = t[row + 1 + cls[p[i]]];
    const uint32_t len = t[row];
    if (len == 0) continue;
    const size_t end = i + 1;
    const size_t start = end - len;
    if (start <= run_end) {
      // Overlaps or touches the pending run: one mask for both.
      run_start = std::max(emitted, std::min(run_start, start));
      run_end = end;
    } else {
      out.append(line.substr(emitted, run_start - emitted));
      out.append(kSecretMask);
      emitted = run_end;
      run_start = start;
      run_end = end;
    }
  }
  out.append(line.substr(emitted, run_start - emitted));
  out.append(kSecretMask);
  out.append(line.substr(run_end));
  return true;
}

std::string SecretMasker::Masked(std::string_view line) const {
  std::string out;
  if (!Mask(line, out)) out.assign(line);
  return out;
}

}  // namespace pellora::runner
