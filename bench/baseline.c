/* The yardstick: the same dialogue written as a plain C program over stdio.
 * It is built and measured by bench/run next to the real program. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* charsets[] = {"0123456789", "abcdefghijklmnopqrstuvwxyz",
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "!#$%&()*+,-./:;=?@^_~"};

static int32_t rand_lim(int32_t limit)
{
    int32_t d = 2147483647 / (limit + 1);
    int32_t r;
    do {
        r = rand() / d;
    } while (r > limit);
    return r;
}

static char picker(const char* set)
{
    return set[rand_lim((int32_t)strlen(set) - 1)];
}

static void build_password(char* password)
{
    srand((unsigned)time(NULL));
    password[0] = '\0';
    for (int i = 0; i < 20; i++) {
        char c = picker(charsets[rand_lim(3)]);
        strncat(password, &c, 1);
    }
}

int main(void)
{
    char name[120], attempt[21], password[21], reward_line[40];
    setvbuf(stdout, NULL, _IONBF, 0);
    build_password(password);
    puts("Veuillez décliner votre identité:");
    if (!fgets(name, sizeof name, stdin))
        name[0] = '\0';
    fputs("Bonjour ", stdout);
    fputs(name, stdout);
    puts("\nQuel est votre mot de passe?");
    if (!fgets(attempt, sizeof attempt, stdin))
        attempt[0] = '\0';
    attempt[strcspn(attempt, "\n")] = '\0';
    puts("\nVérification du mot de passe en cours ...");
    if (strcmp(password, attempt) != 0) {
        puts("Tentative de connexion non désirée. Changement de l'endpoint en cours...");
        return 0;
    }
    puts("Bonjour Monsieur Vernac. \nComme toujours, nous sommes heureux de faire affaire avec "
         "vous.");
    puts("Vous avez plusieurs paiements en attente à récupérer. Veuillez nous transmettre votre "
         "adresse ethereum de la manière prévue auparavant.\n");
    FILE* flag = fopen("flag.txt", "rt");
    if (!flag) {
        fprintf(stderr, "baseline: flag.txt: %s\n", strerror(errno));
        return 1;
    }
    if (!fgets(reward_line, sizeof reward_line, flag)) {
        fprintf(stderr, "baseline: flag.txt: no line to read\n");
        fclose(flag);
        return 1;
    }
    puts(reward_line);
    fclose(flag);
    return 0;
}
