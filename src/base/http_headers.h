#pragma once
// HTTP header fields, shared by the client and the server.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora {

// Names compare without regard to ASCII case; entries keep their order and the names as sent.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every entry of that name
  std::string Get(std::string_view name) const;   // first value, "" when absent
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return h_; }

 private:
  std::vector<std::pair<std::string, std::string>> h_;
};

}  // namespace pellora
