#include "connection_end.h"
#include "login_dialogue.h"

#include <cstdio>
#include <unistd.h>

// The program runs without the confinement that the daemon's sessions put
// themselves in: its caller confines it (the sandbox of a unit that starts
// it per connection, or a user's own session at a terminal), and here the
// confinement would not come for free. Its output may be a file, which
// RLIMIT_FSIZE would forbid; its filter would bind whatever shares the
// process, valgrind and the sanitizers' runtimes, which the checks run it
// under; and each run would pay for a filter the kernel compiles and five
// limits, on top of what its caller's sandbox gives already.
int main()
{
    // Every text must reach the caller the moment it is written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const dialogue_result result = login_dialogue(stdin, stdout, stderr);
    end_connection(STDIN_FILENO, STDOUT_FILENO);
    return exit_status_of(result.outcome);
}
