// Privilege handling.
#ifndef TROVADEX_UTIL_H
#define TROVADEX_UTIL_H

// Switches a process started by root to user uname and group gname (or the user's primary
// group when gname is empty). 0 when the run may go on, else a non-zero error code (errno).
int drop_privs(const char* uname, const char* gname);

#endif
