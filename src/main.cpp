#include "connection_end.h"
#include "login_dialogue.h"

#include <cstdio>
#include <unistd.h>

int main()
{
    // Every text must reach the caller the moment it is written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const dialogue_result result = login_dialogue(stdin, stdout, stderr);
    end_connection(STDIN_FILENO, STDOUT_FILENO);
    return exit_status_of(result.outcome);
}
