#include "agent/panel/redaction.h"

#include <algorithm>

#include "base/text.h"

namespace pellora::agent {

namespace {

constexpr size_t kMinSecretBytes = 4;

bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ' ' || c == '\t' ||
         c == '\n' || c == '\r';
}

std::string ReplaceAll(std::string s, std::string_view what, std::string_view with) {
  if (what.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    pos += with.size();
  }
  return s;
}

}  // namespace

std::string RedactText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out = WithoutURLUserInfo(text);
  for (const auto& s : secrets) out = ReplaceAll(std::move(out), s, kRedacted);
  return out;
}

std::string WithoutURLUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t mark = text.find("://", i);
    if (mark == std::string_view::npos) break;
    size_t start = mark + 3;
    size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    std::string_view authority = text.substr(start, end - start);
    out.append(text.substr(i, start - i));
    size_t at = authority.rfind('@');
    out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::vector<std::string> ConfigSecrets(const runner::Config& cfg) {
  std::vector<std::string> out;
  for (const std::string* v : {&cfg.ControlPlaneToken, &cfg.RunnerJoinCode, &cfg.WorkSignalToken, &cfg.FirebaseAPIKey,
                               &cfg.FirebaseRefreshToken, &cfg.FirebaseCustomToken}) {
    std::string s(TrimSpace(*v));
    if (s.size() >= kMinSecretBytes) out.push_back(std::move(s));
  }
  // Longest first, so a secret that contains another is replaced whole.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

void RedactJson(OrderedJson& j, const std::vector<std::string>& secrets) {
  if (j.is_string()) {
    j = RedactText(j.get_ref<const std::string&>(), secrets);
  } else if (j.is_array()) {
    for (auto& v : j) RedactJson(v, secrets);
  } else if (j.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      OrderedJson value = it.value();
      RedactJson(value, secrets);
      out[RedactText(it.key(), secrets)] = std::move(value);
    }
    j = std::move(out);
  }
}

}  // namespace pellora::agent
