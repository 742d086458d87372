// SPDX-License-Identifier: GPL-3.0-or-later
// The file-system work every run must do and nothing more: list each magazine directory named on
// the command line, stat and access every entry as the volume scan does, and write the names of
// the volume files to standard output. The benchmark compares trovadex against it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

void ScanMagazine(const char* dir_path, char* path, size_t path_size) {
    DIR* dir = opendir(dir_path);
    if (dir == nullptr)
        return;
    size_t dlen = strlen(dir_path);
    if (dlen + 2 >= path_size) {
        closedir(dir);
        return;
    }
    memcpy(path, dir_path, dlen);
    path[dlen] = '/';
    while (struct dirent* de = readdir(dir)) {
        size_t nlen = strlen(de->d_name);
        if (dlen + 1 + nlen >= path_size)
            continue;
        memcpy(path + dlen + 1, de->d_name, nlen + 1);
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || access(path, W_OK) != 0)
            continue;
        fputs(de->d_name, stdout);
        fputc('\n', stdout);
    }
    closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
    char path[4096];
    for (int i = 1; i < argc; ++i)
        ScanMagazine(argv[i], path, sizeof(path));
    return fflush(stdout) == 0 ? 0 : 1;
}
