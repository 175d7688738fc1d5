// The least that a server with a child per client can do: accept, fork, write a banner, and answer
// each line with 400 fixed bytes. It prints its port, and runs until it is killed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <string>

int main() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  socklen_t size = sizeof address;
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  if (bind(listener, generic, size) != 0 || listen(listener, 512) != 0 ||
      getsockname(listener, generic, &size) != 0) {
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  const std::string banner = "%rwhois floor\n";
  const std::string answer = std::string(395, 'x') + "\n%ok\n";
  std::signal(SIGCHLD, SIG_IGN);
  for (;;) {
    const int connection = accept(listener, nullptr, nullptr);
    if (fork() == 0) {
      std::array<char, 512> line{};
      // The client sends one line at a time.
      bool open = write(connection, banner.data(), banner.size()) > 0;
      while (open && read(connection, line.data(), line.size()) > 0) {
        open = write(connection, answer.data(), answer.size()) > 0;
      }
      _exit(0);
    }
    close(connection);
  }
}
