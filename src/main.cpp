#include "login_dialogue.h"

#include <cstdio>

int main()
{
    // Every text must reach the caller the moment it is written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return login_dialogue(stdin, stdout, stderr);
}
