// Prints the descriptors this process inherited, one per line, leaving out
// the standard three and the descriptor that reads the list.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>

int main()
{
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        perror("opendir /proc/self/fd");
        return 1;
    }
    const int own = dirfd(directory);
    while (const dirent *entry = readdir(directory)) {
        char *end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) {
            continue;
        }
        printf("%ld\n", fd);
    }
    closedir(directory);
    return 0;
}
