// The engine wrapper of bench/agent_bench.sh: appends "<unix ns> <first argument>" to
// $PELLORA_STAMP_FILE, then execs $PELLORA_STAMP_EXEC with the same arguments. Compiled, so the
// stamp comes within a fraction of a millisecond of the agent's spawn (a bash wrapper takes
// several milliseconds to start, which the agent would be charged with).
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const char* file = std::getenv("PELLORA_STAMP_FILE");
  const char* target = std::getenv("PELLORA_STAMP_EXEC");
  if (file == nullptr || target == nullptr) {
    std::fputs("stamp_exec: PELLORA_STAMP_FILE and PELLORA_STAMP_EXEC are required\n", stderr);
    return 127;
  }
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%lld%06ld000 %s\n", static_cast<long long>(now.tv_sec),
                              static_cast<long>(now.tv_usec),
                              argc > 1 ? argv[1] : "");
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // O_APPEND: one write per stamp keeps concurrent commands' lines whole.
    (void)!::write(fd, line, static_cast<size_t>(n > 0 && n < static_cast<int>(sizeof line) ? n : 0));
    ::close(fd);
  }
  if (argc > 1 && std::strcmp(argv[1], "__stamp") == 0) return 0;
  argv[0] = const_cast<char*>(target);
  ::execv(target, argv);
  std::perror("stamp_exec: exec");
  return 127;
}
