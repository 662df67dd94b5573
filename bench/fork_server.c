/* The floor of bench/run served: the plainest accept-and-fork server of the
 * same dialogue, with no caps, no deadline and no journal. It takes its
 * listening socket from systemd (the first one not named "health", as the
 * daemon does: the package's units pass the probes' socket too), or binds
 * 127.0.0.1:PORT. Each child runs the dialogue of bench/baseline.c on the
 * connection.
 *
 *   fork_server [PORT]
 */
#define BASELINE_NO_MAIN
#include "baseline.c"

#include <netinet/in.h>
#include <signal.h>

/* The first descriptor systemd passes whose name is not "health". */
static int players_socket(void)
{
    const char* names = getenv("LISTEN_FDNAMES");
    int fd = 3;
    while (names != NULL && strncmp(names, "health", 6) == 0 && (names[6] == ':' || !names[6])) {
        names = strchr(names, ':');
        names = names != NULL ? names + 1 : NULL;
        ++fd;
    }
    return fd;
}

int main(int argc, char** argv)
{
    int listener = players_socket();
    if (argc > 1) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address = {.sin_family = AF_INET,
                                      .sin_port = htons((unsigned short)atoi(argv[1]))};
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
            listen(listener, SOMAXCONN) != 0) {
            perror("fork_server");
            return 1;
        }
    }
    signal(SIGCHLD, SIG_IGN); /* children are reaped by the kernel */
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        int connection = accept(listener, NULL, NULL);
        if (connection < 0)
            continue;
        if (fork() == 0) {
            close(listener);
            dup2(connection, 0);
            dup2(connection, 1);
            close(connection);
            _exit(run_session());
        }
        close(connection);
    }
}
