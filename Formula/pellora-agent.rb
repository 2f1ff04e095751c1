# Homebrew formula: the agent built with CMake against Homebrew's libraries, "Pellora Agent.app"
# for the menu bar, and `brew services` for the headless agent.
class PelloraAgent < Formula
  desc "Runner agent of the Pellora workflow-automation service"
  homepage "https://pellora.example"
  url "https://pellora.example/releases/pellora-agent-0.1.0.tar.gz"
  version "0.1.0"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license :cannot_represent
  head "https://pellora.example/git/pellora-agent.git", branch: "main"

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkgconf" => :build
  depends_on "curl"
  depends_on "fmt"
  depends_on "libmicrohttpd"
  depends_on "libpng"
  depends_on :macos
  depends_on "openssl@3"
  depends_on "yaml-cpp"

  def install
    args = %W[
      -DPELLORA_BUILD_TESTS=OFF
      -DPELLORA_BUILD_BENCH=OFF
      -DPELLORA_APP_DIR=#{opt_prefix}
      -DOPENSSL_ROOT_DIR=#{Formula["openssl@3"].opt_prefix}
      -DCURL_ROOT=#{Formula["curl"].opt_prefix}
    ]
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  def post_install
    (var/"pellora-agent").mkpath
    (var/"log").mkpath
    (etc/"pellora").mkpath
    # The configuration holds the runner's token: created once, owner-only, never overwritten.
    env_file = etc/"pellora/agent.env"
    return if env_file.exist?

    cp pkgshare/"agent.env", env_file
    env_file.chmod 0600
  end

  # The headless agent as a launchd job. The helper reads the configuration file, ends cleanly
  # while nothing is configured, and turns launchd's SIGTERM into a drain.
  service do
    run [opt_libexec/"pellora-agent/pellora-agent-service", "run", etc/"pellora/agent.env"]
    keep_alive successful_exit: false
    environment_variables RUNNER_STATE_DIR:         var/"pellora-agent/runner-state",
                          AGENT_DESKTOP_STATE_PATH: var/"pellora-agent/agent-desktop-state.json"
    working_dir var/"pellora-agent"
    log_path var/"log/pellora-agent.log"
    error_log_path var/"log/pellora-agent.log"
  end

  def caveats
    <<~EOS
      Configure the headless agent in #{etc}/pellora/agent.env, then:
        brew services start pellora-agent
      For the menu-bar app at login instead, see
        #{opt_share}/doc/pellora-agent/README.md (section "macOS").
    EOS
  end

  test do
    assert_match "-headless", shell_output("#{bin}/pellora-agent -h 2>&1")
    assert_path_exists prefix/"Pellora Agent.app/Contents/MacOS/pellora-agent"
  end
end
