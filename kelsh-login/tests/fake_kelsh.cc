// Stand-in for the command shell: reports, one "key=value" line each, what the
// launcher handed over (arguments, SHELL, user ids, capability sets, login uid).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void copy_status_fields() {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return;
    char line[256];
    while (fgets(line, sizeof line, status)) {
        char* colon = strchr(line, ':');
        if (!colon) continue;
        *colon = '\0';
        if (strcmp(line, "Uid") != 0 && strncmp(line, "Cap", 3) != 0) continue;
        char* value = colon + 1;
        value += strspn(value, "\t ");
        printf("%s=%s", line, value);  // the value keeps its newline
    }
    fclose(status);
}

}  // namespace

int main(int argc, char** argv) {
    printf("argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) printf("argv%d=%s\n", i, argv[i]);
    const char* shell = getenv("SHELL");
    printf("SHELL=%s\n", shell ? shell : "(unset)");
    copy_status_fields();
    FILE* loginuid = fopen("/proc/self/loginuid", "r");
    unsigned long value = 0;
    if (loginuid && fscanf(loginuid, "%lu", &value) == 1) printf("loginuid=%lu\n", value);
    if (loginuid) fclose(loginuid);
    return 0;
}
