/*
 * Converts between JSON and the runner's wire structures: handshakes, leases and cache policies
 * are decoded, while cache policies, resource usage and artifacts are encoded. The decoders look
 * up optional parts with member, which treats a missing key and an explicit null alike, and fill a
 * local result that is returned only if no checked step fails. Lease inputs are not decoded but
 * kept as compact JSON text. CheckJsonNesting works on raw text instead, so it can run before any
 * JSON value is built.
 */
#include "runner/core/wire.h"

#include "base/text.h"

namespace pellora::runner {

namespace {

std::string jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unknown value";
  }
}

// Gives messages such as: json: field "poll" is a number, not an object.
Error wrongType(std::string_view key, const Json& v, std::string_view want) {
  return Errorf("json: field \"{}\" is {}, not {}", key, jsonTypeName(v), want);
}

// The member `key` of obj when present and not null.
const Json* member(const Json& obj, std::string_view key) {
  // A value that is not an object has no members, so callers get the same null pointer as for a
  // missing key.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status readString(const Json& obj, std::string_view key, std::string& out) {
  auto v = JsonOptString(obj, key);
  if (!v) return Fail(v.error());
  // With no value present, out keeps what it held, so the structure's own default survives.
  if (*v) out = std::move(**v);
  return {};
}

// Compact JSON text of v, written without recursion: peer input may nest deeper than a
// thread's stack allows a recursive writer.
template <class J>
std::string compactDump(const J& root) {
  // One entry per container still being written: the container, its next child, and whether a
  // comma is due. For {"a":[1,2]} the stack is two frames deep while 1 and 2 are written.
  struct Frame {
    const J* v;
    typename J::const_iterator it;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  // Writes a scalar at once, but for a container writes only the opening bracket and leaves its
  // children to the loop below.
  auto open = [&](const J& v) {
    if (v.is_object() || v.is_array()) {
      out.push_back(v.is_object() ? '{' : '[');
      stack.push_back(Frame{&v, v.cbegin(), true});
    } else {
      out += DumpJson(v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.v->cend()) {
      out.push_back(f.v->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (f.v->is_object()) {
      // The key is wrapped as a JSON string so that DumpJson adds the quotes and escapes.
      out += DumpJson(J(f.it.key()));
      out.push_back(':');
    }
    // This refers into the document, not into the stack, so it stays valid when the stack
    // reallocates.
    const J& child = *f.it;
    // Must advance before open, because afterwards f may dangle and the frame would otherwise
    // write the same child again.
    ++f.it;
    open(child);  // may grow the stack; f is not used after this
  }
  return out;
}

Result<AgentEndpointSpec> DecodeEndpoint(const Json& obj, std::string_view key) {
  AgentEndpointSpec endpoint;
  const Json* e = member(obj, key);
  // An absent endpoint is not an error; the caller receives a default one.
  if (e == nullptr) return endpoint;
  if (!e->is_object()) return Fail(wrongType(key, *e, "an object"));
  if (auto s = readString(*e, "path", endpoint.Path); !s) return Fail(s.error());
  // "method" is never used, so a strange value there is no reason to refuse the answer.
  endpoint.Method = JsonString(*e, "method");
  return endpoint;
}

}  // namespace

// Tells a missing or null list, returned as an empty optional, from a present [] that gives an
// optional holding an empty vector. One element that is not a string fails the whole list.
Result<std::optional<std::vector<std::string>>> JsonOptStringList(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return Fail(wrongType(key, *v, "an array"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return Fail(Errorf("json: field \"{}\" holds {}, not a string", key, jsonTypeName(item)));
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Null gives an empty policy, and so do missing lists. This mirrors CachePolicyToJson, which
// leaves empty lists out, so an empty policy survives a round trip as {}.
Result<CachePolicy> CachePolicyFromJson(const Json& v) {
  CachePolicy p;
  if (v.is_null()) return p;
  if (!v.is_object()) return Fail("json: cache policy is not an object");
  auto keys = JsonOptStringList(v, "keys");
  if (!keys) return Fail(keys.error());
  auto paths = JsonOptStringList(v, "paths");
  if (!paths) return Fail(paths.error());
  p.Keys = std::move(*keys).value_or(std::vector<std::string>{});
  p.Paths = std::move(*paths).value_or(std::vector<std::string>{});
  return p;
}

OrderedJson CachePolicyToJson(const CachePolicy& p) {
  OrderedJson j = OrderedJson::object();
  if (!p.Keys.empty()) j["keys"] = p.Keys;
  if (!p.Paths.empty()) j["paths"] = p.Paths;
  return j;
}

// Zero, false and empty values are left out, so a reader of this JSON cannot tell a measured zero
// from a value that was not set.
OrderedJson ContainerResourceUsageJson(const ContainerResourceUsage& u) {
  OrderedJson j = OrderedJson::object();
  if (u.PeakMemoryBytes != 0) j["peakMemoryBytes"] = u.PeakMemoryBytes;
  if (u.MemoryLimitBytes != 0) j["memoryLimitBytes"] = u.MemoryLimitBytes;
  if (u.CPUPercent != 0) j["cpuPercent"] = u.CPUPercent;
  if (u.OOMKilled) j["oomKilled"] = true;
  if (u.Samples != 0) j["samples"] = u.Samples;
  if (!u.CPUSamples.empty()) j["cpuSamples"] = u.CPUSamples;
  if (!u.MemorySamples.empty()) j["memorySamples"] = u.MemorySamples;
  return j;
}

// Same contract as JsonOptStringList: an empty optional for missing or null, an error if any value
// is not a string. The error names the key and the type found, but not the value, which matters
// because DecodeLease reads secrets through here.
Result<std::optional<StringMap>> JsonOptStringMap(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::optional<StringMap>();
  if (!v->is_object()) return Fail(wrongType(key, *v, "an object"));
  StringMap out;
  for (const auto& [k, item] : v->items()) {
    if (!item.is_string()) {
      return Fail(Errorf("json: field \"{}\" has {} at key {}, not a string", key, jsonTypeName(item), Quote(k)));
    }
    out[k] = item.get<std::string>();
  }
  return std::optional<StringMap>(std::move(out));
}

// Null is accepted as a handshake with all defaults, whereas any other value that is not an object
// is refused. Each endpoint may be missing on its own.
Result<AgentHandshake> DecodeAgentHandshake(const Json& j) {
  AgentHandshake h;
  if (j.is_null()) return h;
  if (!j.is_object()) return Fail(wrongType("handshake", j, "an object"));

  struct EndpointField {
    const char* key;
    AgentEndpointSpec* dst;
  };
  // The table pairs each JSON key with a pointer into h, so a new endpoint needs only one more
  // row. The pointers are used only while h is alive in this function.
  for (auto [key, dst] : {EndpointField{"registerEndpoint", &h.RegisterEndpoint},
                          EndpointField{"heartbeatEndpoint", &h.HeartbeatEndpoint},
                          EndpointField{"metricsEndpoint", &h.MetricsEndpoint},
                          EndpointField{"otlpMetricsEndpoint", &h.OTLPMetricsEndpoint},
                          EndpointField{"attemptStatusEndpoint", &h.AttemptStatusEndpoint},
                          EndpointField{"reportEndpoint", &h.ReportEndpoint},
                          EndpointField{"presignUploadEndpoint", &h.PresignUploadEndpoint}}) {
    auto e = DecodeEndpoint(j, key);
    if (!e) return Fail(e.error());
    *dst = std::move(*e);
  }

  if (const Json* poll = member(j, "poll")) {
    if (!poll->is_object()) return Fail(wrongType("poll", *poll, "an object"));
    auto e = DecodeEndpoint(*poll, "endpoint");
    if (!e) return Fail(e.error());
    h.Poll.Endpoint = std::move(*e);
    // Unlike the endpoint above, these two numbers are read without an error check here.
    h.Poll.LeaseSecondsDefault = JsonInt(*poll, "leaseSecondsDefault");
    h.Poll.LeaseSecondsMax = JsonInt(*poll, "leaseSecondsMax");
  }

  if (const Json* sig = member(j, "signals")) {
    if (!sig->is_object()) return Fail(wrongType("signals", *sig, "an object"));
    struct StringField {
      const char* key;
      std::string* dst;
    };
    AgentSignalSpec& s = h.Signals;
    // A missing or null key leaves the matching field at its default; the first error from
    // readString ends the decoding.
    for (auto [key, dst] : {StringField{"driver", &s.Driver},
                            StringField{"pubsubProject", &s.PubSubProject},
                            StringField{"pubsubTopic", &s.PubSubTopic},
                            StringField{"pubsubSubscription", &s.PubSubSubscription},
                            StringField{"wifProjectNumber", &s.WIFProjectNumber},
                            StringField{"wifPoolId", &s.WIFPoolID},
                            StringField{"wifProviderId", &s.WIFProviderID},
                            StringField{"firebaseApiKey", &s.FirebaseAPIKey},
                            StringField{"taskCompletedPubsubTopic", &s.TaskCompletedPubSubTopic},
                            StringField{"cancelPubsubSubscription", &s.CancelPubSubSubscription}}) {
      if (auto st = readString(*sig, key, *dst); !st) return Fail(st.error());
    }
  }
  return h;
}

// Decodes one lease from j. The optional second argument is an order-preserving reading of the
// same object and is used only for inputs; it may be null. Unlike a handshake, a null lease is an
// error.
Result<Lease> DecodeLease(const Json& j, const OrderedJson* ordered) {
  Lease l;
  if (!j.is_object()) return Fail(wrongType("lease", j, "an object"));
  struct StringField {
    const char* key;
    std::string* dst;
  };
  for (auto [key, dst] : {StringField{"attemptId", &l.AttemptID}, StringField{"runId", &l.RunID},
                          StringField{"nodeId", &l.NodeID}, StringField{"image", &l.Image},
                          StringField{"workspaceVolume", &l.WorkspaceVolume},
                          StringField{"workspaceMode", &l.WorkspaceMode},
                          StringField{"inlineScript", &l.InlineScript}}) {
    if (auto st = readString(j, key, *dst); !st) return Fail(st.error());
  }

  auto until = JsonOptString(j, "leasedUntil");
  if (!until) return Fail(until.error());
  // The time is parsed only when a string is present; otherwise LeasedUntil keeps its default.
  // Text that does not parse fails the whole lease.
  if (*until) {
    auto t = ParseRFC3339(**until);
    if (!t) return Fail(Wrap(t.error(), "json: field \"leasedUntil\""));
    l.LeasedUntil = *t;
  }

  // Uses find rather than member so that an explicit null is kept as the text "null", while a
  // missing key leaves Inputs untouched.
  if (auto it = j.find("inputs"); it != j.end()) {
    // The ordered reading keeps the task's own key order.
    if (ordered != nullptr && ordered->is_object() && ordered->contains("inputs")) {
      // The contains test above is needed because operator[] on a const object requires the key to
      // exist.
      l.Inputs = compactDump((*ordered)["inputs"]);
    } else {
      l.Inputs = compactDump(*it);
    }
  }

  auto secrets = JsonOptStringMap(j, "secrets");
  if (!secrets) return Fail(secrets.error());
  if (*secrets) l.Secrets = std::move(**secrets);

  if (const Json* cp = member(j, "cachePolicy")) {
    auto p = CachePolicyFromJson(*cp);
    if (!p) return Fail(p.error());
    l.CachePolicy = std::move(*p);
  }

  auto sock = JsonOptBool(j, "dockerSocket");
  if (!sock) return Fail(sock.error());
  // The outer result was checked just above; the inner optional is empty when no value was given,
  // and the socket then stays off.
  l.DockerSocket = sock->value_or(false);
  return l;
}

// Scans the text once with a counter and no recursion, failing as soon as more than maxDepth
// containers are open. With maxDepth 2, "[[]]" passes and "[[[" fails at the third bracket. It
// does not check that brackets match or that the text is valid JSON.
Status CheckJsonNesting(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // An escaped character is skipped whatever it is, so the quote in \" does not end the string
      // and brackets inside strings are not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The depth is raised before the comparison, so exactly maxDepth levels are still allowed.
      if (++depth > maxDepth) return Fail(Error("exceeded max depth"));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

// Unlike the usage and cache policy encoders, this writes all six keys even when their values are
// empty or zero.
OrderedJson ArtifactJson(const Artifact& a) {
  OrderedJson j = OrderedJson::object();
  j["path"] = a.Path;
  j["bucket"] = a.Bucket;
  j["objectKey"] = a.ObjectKey;
  j["sizeBytes"] = a.SizeBytes;
  j["sha256"] = a.SHA256;
  j["contentType"] = a.ContentType;
  return j;
}

}  // namespace pellora::runner
