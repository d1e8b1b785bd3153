/* The least that the work per picture costs: the system calls that picstamp
 * must make, and nothing else. Run in the pictures' directory. For each argument: stat, open, read the whole
 * file into one malloc'd block, close, find the marker with memmem, rename
 * without replacing, set the attribute, print one line. With FLOOR_LINK in
 * the environment it renames as picstamp does on a share: a hard link, then
 * the removal of the old name. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

static int renameWithoutReplacing(const char* from, const char* to,
                                  int viaLink) {
  if (!viaLink) return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  return link(from, to) == 0 ? unlink(from) : -1;
}

int main(int argc, char** argv) {
  int status = 0;
  const int viaLink = getenv("FLOOR_LINK") != NULL;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) { status = 1; continue; }
    int fd = open(argv[i], O_RDONLY);
    if (fd < 0) { status = 1; continue; }
    char* image = malloc((size_t)st.st_size);
    ssize_t got = read(fd, image, (size_t)st.st_size);
    close(fd);
    const char* block = got == st.st_size
                            ? memmem(image, (size_t)got, "[picture info]", 14)
                            : NULL;
    free(image);
    if (block == NULL) { status = 1; continue; }
    char newName[4096];
    snprintf(newName, sizeof newName, "%s.stamped", argv[i]);
    printf("Renaming %s to %s\n", argv[i], newName);
    if (renameWithoutReplacing(argv[i], newName, viaLink) != 0) {
      status = 1;
      continue;
    }
    /* A value of its own for each file, as each picture's summary is: ext4
     * shares one block among equal values. */
    char value[128];
    snprintf(value, sizeof value, "Date/time: %s", argv[i]);
    setxattr(newName, "user..COMMENTS", value, sizeof value, 0);
  }
  return status;
}
