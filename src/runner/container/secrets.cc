/*
 * Turns a map of secrets into an in-memory tar stream and gets it into a container volume through
 * the engine's command line. CreateSecretsVolume drives the steps: build the archive, create the
 * volume (a second time without the size option if the engine refused it), pull the image, start a
 * holder container, then pipe the archive to a tar running inside that holder. A failed pull is
 * only logged; a failure of the other steps ends the call. On success the holder is left running
 * with the volume mounted.
 */
#include "runner/container/secrets.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "runner/container/agent_label.h"
#include "runner/container/executor.h"

namespace pellora::runner {

namespace {

// Goes left to right and never looks at replaced text again, so matches do not overlap. from must
// not be empty, as an empty match would leave i where it is.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, from.size(), from) == 0) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

constexpr size_t kBlock = 512;

// Octal digits right-aligned in a field of width-1 digits followed by NUL.
void PutOctal(char* field, size_t width, uint64_t v) {
  // The width given to fmt is a minimum, so v has to fit in width - 1 digits. Mode 0400 in a field
  // of 8 becomes "0000400" and the NUL.
  std::string digits = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

void AppendHeader(std::string& out, std::string_view name, char type, uint64_t size, uint64_t mtime,
                  unsigned mode) {
  char h[kBlock];
  std::memset(h, 0, sizeof h);
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  PutOctal(h + 100, 8, mode);
  PutOctal(h + 108, 8, 0);  // uid
  PutOctal(h + 116, 8, 0);  // gid
  PutOctal(h + 124, 12, size);
  PutOctal(h + 136, 12, mtime);
  // The checksum is the sum of all header bytes with its own field counted as eight spaces, so the
  // spaces go in before the loop and the digits after it. The sum is at most 512 * 255 = 130560,
  // octal 377000, which fits the six digits.
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 265, "root", 4);
  std::memcpy(h + 297, "root", 4);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(h + 148, chk.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  out.append(h, kBlock);
}

void AppendPadded(std::string& out, std::string_view data) {
  out.append(data);
  size_t rem = data.size() % kBlock;
  if (rem != 0) out.append(kBlock - rem, '\0');
}

}  // namespace

std::string sanitizeSecretName(std::string_view name) {
  return replaceAll(replaceAll(name, "/", "_"), "..", "_");
}

Status ValidateSecretName(std::string_view sanitized) {
  if (sanitized.empty() || sanitized == "." || sanitized.find('\0') != std::string_view::npos) {
    return Fail(Errorf("invalid secret name {}", Quote(sanitized)));
  }
  return {};
}

Result<std::string> BuildSecretsArchive(const std::map<std::string, std::string>& secrets, SysTime mtime) {
  std::string out;
  size_t want = kBlock * 2;
  for (const auto& [name, value] : secrets) want += 3 * kBlock + name.size() + value.size();
  out.reserve(want);
  // A time before 1970 becomes 0, because the cast to unsigned would otherwise turn it into a huge
  // number.
  const uint64_t secs =
      static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                                                     mtime.time_since_epoch())
                                                     .count()));
  for (const auto& [name, value] : secrets) {
    std::string file = sanitizeSecretName(name);
    if (auto st = ValidateSecretName(file); !st) return Fail(st.error());
    // Names of up to 99 bytes keep a NUL after them in the plain header. A 180-byte name takes a
    // header with size 181, one padded block of name, and then the usual header with its first 100
    // bytes.
    if (file.size() >= 100) {
      // GNU long name: the full name (NUL-terminated) as the data of a preceding 'L' entry.
      std::string long_name = file;
      long_name.push_back('\0');
      AppendHeader(out, "././@LongLink", 'L', long_name.size(), 0, 0644);
      AppendPadded(out, long_name);
    }
    AppendHeader(out, file, '0', value.size() + 1, secs, 0400);
    out.append(value);
    out.push_back('\n');
    // The newline counts as data: a 5000-byte value has size 5001, leaves 393 bytes in its last
    // block and gets 119 zeros, ten blocks in all.
    size_t rem = (value.size() + 1) % kBlock;
    if (rem != 0) out.append(kBlock - rem, '\0');
  }
  // Two zero blocks mark the end of a tar stream.
  out.append(2 * kBlock, '\0');
  return out;
}

// With set -e a failed tar ends the script with an error instead of being hidden by a successful
// find. umask 077 keeps group and others out of what tar creates before chmod runs.
const char* const kSecretsWriterScript =
    "set -e\n"
    "umask 077\n"
    "tar -x -f - -C /secrets\n"
    "find /secrets -type f -exec chmod 0400 {} +\n";

std::vector<std::string> SecretsVolumeCreateArgs(const std::string& volume, bool memory_backed, bool size_limit,
                                                 std::string_view agent_identity) {
  std::vector<std::string> args{"volume", "create"};
  for (std::string& a : AgentLabelArgs(agent_identity, true)) args.push_back(std::move(a));
  if (!memory_backed) {
    args.push_back(volume);
    return args;
  }
  args.insert(args.end(), {"--driver", "local", "--opt", "type=tmpfs", "--opt", "device=tmpfs"});
  if (size_limit) {
    args.push_back("--opt");
    args.push_back("o=size=10m");
  }
  args.push_back(volume);
  return args;
}

bool engineRefusedSizeOption(std::string_view error_text) {
  std::string t = ToLower(error_text);
  // "Not supported" alone is not enough: the text must also mention size, since dropping the size
  // option would not cure any other refusal.
  return t.find("project quota") != std::string::npos ||
         (t.find("size") != std::string::npos && t.find("not supported") != std::string::npos);
}

bool ContainerEngine::isMacOSDockerDesktop() const {
  // Runs under its own 3-second limit, not the caller's context. A failed or slow query counts as
  // no, and CreateSecretsVolume then chooses tmpfs.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  CancelOnExit guard(cancel);
  CaptureResult r = capture(ctx, {"info", "--format", "{{.OperatingSystem}}"});
  if (!r.ok()) return false;
  return ToLower(r.output).find("docker desktop") != std::string::npos;
}

Status ContainerEngine::CreateSecretsVolume(const Context& ctx, const std::string& volume,
                                            const std::map<std::string, std::string>& secrets) const {
  // Checked before anything exists, so a bad name leaves nothing to undo.
  auto archive = BuildSecretsArchive(secrets, SystemClock::Instance().Now());
  if (!archive) return Fail(archive.error());

  const bool memory_backed = !(profile_->DetectDockerDesktop && isMacOSDockerDesktop());
  Status created = run(ctx, SecretsVolumeCreateArgs(volume, memory_backed, true, identity_));
  // Only a refused size option is tried again; once ctx is done, control goes straight to the
  // clean-up below.
  if (!created && memory_backed && !ctx.Done() && engineRefusedSizeOption(created.error().Text())) {
    // Still tmpfs, only without the size cap the engine cannot enforce.
    Log().Warn("secrets volume size limit not supported by the engine; created without it",
               {{"volume", volume}, {"error", created.error()}});
    created = run(ctx, SecretsVolumeCreateArgs(volume, memory_backed, false, identity_));
  }
  if (!created) {
    if (ctx.Done()) {
      // The killed command may have got as far as creating the volume.
      auto [rm_ctx, cancel_rm] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      CancelOnExit rm_guard(cancel_rm);
      (void)run(rm_ctx, {"volume", "rm", volume});
    }
    return Fail(Wrap(created.error(), "create secrets volume"));
  }

  {
    auto [pull_ctx, cancel_pull] = WithTimeout(ctx, std::chrono::seconds(60));
    CancelOnExit guard(cancel_pull);
    if (Status p = run(pull_ctx, {"pull", "-q", profile_->WriterImage}); !p) {
      Log().Warn("busybox pull failed (may already be cached)", {{"error", p.error()}});
    }
  }

  const std::string script = kSecretsWriterScript;
  // Taken now, because the exec below moves the archive away and the error log still needs the
  // length.
  const size_t script_len = script.size() + archive->size();
  Log().Info("writing secrets to volume",
             {{"volume", volume}, {"secret_count", secrets.size()}, {"script_len", script_len}});

  // A tmpfs volume loses its content when the last container using it stops, so a holder
  // container keeps it mounted until the attempt's clean-up; the writer runs inside the holder.
  auto [write_ctx, cancel_write] = WithTimeout(ctx, std::chrono::seconds(30));
  CancelOnExit guard(cancel_write);
  const std::string& holder = volume;
  std::vector<std::string> holder_args{"run", "-d", "--rm", "--name", holder};
  for (std::string& a : AgentLabelArgs(identity_)) holder_args.push_back(std::move(a));
  holder_args.insert(holder_args.end(), {"--stop-signal", "KILL", "-v", volume + ":/secrets", profile_->WriterImage,
                                         "sleep", kSecretsHolderSeconds});
  Status st = run(write_ctx, holder_args);
  // -i keeps standard input open for the archive. This call and the holder's start share the 30
  // seconds of write_ctx.
  if (st) st = run(write_ctx, {"exec", "-i", holder, "sh", "-c", script}, std::move(*archive));
  if (!st) {
    Log().Error("failed to write secrets to volume", {{"volume", volume},
                                                      {"error", st.error()},
                                                      {"script_len", script_len},
                                                      {"deadline_exceeded", write_ctx.Done()}});
    // Not bound to the attempt: a cancelled attempt must not leave the volume behind.
    auto [rm_ctx, cancel_rm] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    // The container goes first, since the engine refuses to remove a volume that a container still
    // uses. Both calls share the ten seconds.
    CancelOnExit rm_guard(cancel_rm);
    (void)run(rm_ctx, {"rm", "-f", holder});
    (void)run(rm_ctx, {"volume", "rm", volume});
    return Fail(Wrap(st.error(), "write secrets to volume"));
  }
  return {};
}

}  // namespace pellora::runner
